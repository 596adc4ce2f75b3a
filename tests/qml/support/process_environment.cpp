#include "support/process_environment.hpp"

#include <sys/stat.h>

#include <QtCore/QFile>

namespace zb::test {

QString ProcessEnvironment::value(const QString& name) const {
  return qEnvironmentVariable(name.toLocal8Bit().constData());
}

int ProcessEnvironment::folder_mode(const QString& path) const {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return -1;
  }
  return static_cast<int>(status.st_mode & 07777);
}

}  // namespace zb::test
