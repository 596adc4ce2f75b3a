#pragma once

// What assistive technology sees of an item, for the interface tests: its role, name,
// description and actions as Qt's accessibility layer reports them, and its press action.

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtNetwork/QTcpServer>

namespace zb::test {

class AccessibilityProbe : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The role's name ("Button", "StaticText", ...), or "" for an object without an interface.
  Q_INVOKABLE QString role(QObject* item) const;
  Q_INVOKABLE QString name(QObject* item) const;
  Q_INVOKABLE QString description(QObject* item) const;
  Q_INVOKABLE QStringList actions(QObject* item) const;
  // Performs the press action; false when the item offers none.
  Q_INVOKABLE bool press(QObject* item) const;
  // Performs the action named `action` ("Increase", "Decrease", ...); false when the item
  // offers none of that name.
  Q_INVOKABLE bool perform(QObject* item, const QString& action) const;
};

// The addresses the network guard refused, for the walkers, and a loopback listener that
// counts the connections it is offered.
class NetworkSpy : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QStringList refused() const;
  Q_INVOKABLE void clear() const;
  // Starts listening on 127.0.0.1 (once) and returns the port.
  Q_INVOKABLE int listen();
  Q_INVOKABLE int connections() const { return connections_; }

 private:
  QTcpServer* listener_ = nullptr;
  int connections_ = 0;
};

// Makes Qt's platform accessibility active, which gives Basic-style controls their roles and
// names; QAccessible::setActive alone gives roles only.
void activate_platform_accessibility();

}  // namespace zb::test
