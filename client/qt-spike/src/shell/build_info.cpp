/*
 * Turns the build's constants into QStrings on each call, reading the version as UTF-8 by its
 * explicit length.
 */
#include "shell/build_info.hpp"

#include <zb/base/build_version.hpp>

namespace zb::shell {

QString BuildInfo::version() const {
  return QString::fromUtf8(kBuildVersion.data(), static_cast<qsizetype>(kBuildVersion.size()));
}

QString BuildInfo::website() const { return QStringLiteral(ZB_WEBSITE); }

}  // namespace zb::shell
