#include "link_opener.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include "backend/text/safe_url.hpp"

namespace zb::chat {

bool LinkOpener::open(const QString& link) const {
  const auto accepted = text::normalized_external_url(link.toStdString());
  if (!accepted) return false;
  const QByteArray encoded = QByteArray::fromStdString(*accepted);
  const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
  // The desktop must be given the very bytes that were checked.
  if (!url.isValid() || url.toEncoded() != encoded) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace zb::chat
