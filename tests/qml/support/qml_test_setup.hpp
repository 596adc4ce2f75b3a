#pragma once

// The set-up object of every interface test program (quick_test_main.hpp): platform
// accessibility on, and every engine set up as the program's is (the module's import path and
// the network guard) with the context objects `a11y`, `networkSpy`,
// `processEnvironment`, `glyphs` and `timerProbe`.

#include <QtCore/QObject>

#include "support/accessibility_probe.hpp"
#include "support/glyph_probe.hpp"
#include "support/process_environment.hpp"
#include "support/timer_probe.hpp"

class QQmlEngine;

namespace zb::test {

class QmlTestSetup : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 protected:
  AccessibilityProbe probe_;
  NetworkSpy network_spy_;
  ProcessEnvironment environment_;
  GlyphProbe glyphs_;
  TimerProbe timers_;
};

}  // namespace zb::test
