#pragma once

// The timers of a window that keep it awake: every repeating timer that runs, found through
// the object tree, the item tree and the popups' content, delegates included.

#include <QtCore/QObject>
#include <QtCore/QStringList>

namespace zb::test {

class TimerProbe : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // One line per running repeating timer under `root` (a window or an item): its object
  // name, or the class and name of the object that holds it.
  Q_INVOKABLE QStringList running_repeating(QObject* root) const;
};

}  // namespace zb::test
