/*
 * Gives the interface tests their view of Qt's accessibility layer and of the network guard. A
 * probe call looks up the item's accessible interface afresh and answers empty or false when there
 * is none, so tests need no null checks. NetworkSpy passes on the guard's refused addresses and
 * owns a loopback server whose connections it counts as the event loop delivers them.
 */
#include "support/accessibility_probe.hpp"

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <QtCore/QMetaEnum>
#include <QtGui/QAccessible>
#include <QtNetwork/QTcpSocket>

#include "bridge/network_guard.hpp"

namespace zb::test {
namespace {

QAccessibleInterface* interface_of(QObject* item) {
  return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
}

}  // namespace

QString AccessibilityProbe::role(QObject* item) const {
  QAccessibleInterface* accessible = interface_of(item);
  if (!accessible) return {};
  const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
  // valueToKey gives null for a role value outside the enum, which fromLatin1 turns into an empty
  // string, the same answer as for a missing interface.
  return QString::fromLatin1(roles.valueToKey(accessible->role()));
}

QString AccessibilityProbe::name(QObject* item) const {
  QAccessibleInterface* accessible = interface_of(item);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

QString AccessibilityProbe::description(QObject* item) const {
  QAccessibleInterface* accessible = interface_of(item);
  return accessible ? accessible->text(QAccessible::Description) : QString();
}

QStringList AccessibilityProbe::actions(QObject* item) const {
  QAccessibleInterface* accessible = interface_of(item);
  QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
  return actions ? actions->actionNames() : QStringList();
}

bool AccessibilityProbe::press(QObject* item) const {
  return perform(item, QAccessibleActionInterface::pressAction());
}

bool AccessibilityProbe::perform(QObject* item, const QString& action) const {
  QAccessibleInterface* accessible = interface_of(item);
  QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
  // doAction reports nothing back, so the offered names are checked first. True therefore means
  // the action was offered and requested, not that it had an effect.
  if (!actions || !actions->actionNames().contains(action)) return false;
  actions->doAction(action);
  return true;
}

QStringList NetworkSpy::refused() const {
  return bridge::network_guard().refused_addresses();
}

void NetworkSpy::clear() const {
  bridge::network_guard().clear_refused_addresses();
}

int NetworkSpy::listen() {
  if (!listener_) {
    listener_ = new QTcpServer(this);
    // One signal may stand for several waiting connections, so the loop drains the queue. Counting
    // needs a running event loop.
    QObject::connect(listener_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = listener_->nextPendingConnection()) {
        ++connections_;
        socket->deleteLater();
      }
    });
    // With no port given, the system picks a free one, which serverPort() then reports.
    if (!listener_->listen(QHostAddress::LocalHost)) return -1;
  }
  return listener_->serverPort();
}

void activate_platform_accessibility() {
  QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
  QPlatformAccessibility* accessibility = integration ? integration->accessibility() : nullptr;
  if (accessibility) {
    accessibility->setActive(true);
  } else {
    QAccessible::setActive(true);
  }
}

}  // namespace zb::test
