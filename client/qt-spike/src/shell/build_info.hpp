#pragma once

// What the interface shows of the build: its one version and the website that the about page
// opens, both fixed when the program is built.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace zb::shell {

class BuildInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString website READ website CONSTANT)

 public:
  using QObject::QObject;

  QString version() const;
  QString website() const;
};

}  // namespace zb::shell
