#pragma once

// Opens a link of a message with the desktop's handler, in exactly the form that the link
// check accepted: the normalised ASCII text of the one parse that judged the link, never the
// raw text, whose reading would be left to another parser.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace zb::chat {

class LinkOpener : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // Hands the accepted form of `link` to the desktop and says whether it was handed on; a
  // link that may not leave the program, or whose accepted form Qt would read differently,
  // is dropped.
  Q_INVOKABLE bool open(const QString& link) const;
};

}  // namespace zb::chat
