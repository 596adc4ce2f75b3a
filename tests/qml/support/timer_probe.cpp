/*
 * Searches everything reachable from a root object for running, repeating QML timers and describes
 * each by name or by its holder. The search is one recursive walk that shares a set of visited
 * objects and a result list.
 */
#include "support/timer_probe.hpp"

#include <QtCore/QSet>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace zb::test {
namespace {

QString description(const QObject& timer) {
  if (!timer.objectName().isEmpty()) return timer.objectName();
  const QObject* holder = timer.parent();
  if (holder == nullptr) return QStringLiteral("an unnamed timer");
  return QStringLiteral("an unnamed timer of %1 \"%2\"")
      .arg(QString::fromLatin1(holder->metaObject()->className()), holder->objectName());
}

void walk(QObject* object, QSet<QObject*>& seen, QStringList& found) {
  // The same item can be reached as a child, a visual child and a content item; the set keeps it
  // from being listed twice and ends cycles.
  if (object == nullptr || seen.contains(object)) return;
  seen.insert(object);
  if (object->inherits("QQmlTimer") && object->property("running").toBool() &&
      object->property("repeat").toBool()) {
    found.append(description(*object));
  }
  for (QObject* child : object->children()) walk(child, seen, found);
  if (auto* item = qobject_cast<QQuickItem*>(object)) {
    for (QQuickItem* child : item->childItems()) walk(child, seen, found);
  }
  if (auto* window = qobject_cast<QQuickWindow*>(object)) walk(window->contentItem(), seen, found);
  // A popup's content lies in the window's overlay, outside the popup's own children.
  walk(object->property("contentItem").value<QQuickItem*>(), seen, found);
}

}  // namespace

QStringList TimerProbe::running_repeating(QObject* root) const {
  QSet<QObject*> seen;
  QStringList found;
  walk(root, seen, found);
  return found;
}

}  // namespace zb::test
