#pragma once

// The user verification of every backend of an interface test program, which a test lets
// through or refuses. Like the system's check it answers from the event loop, never inside the
// call, and a test may hold the answer as a user who takes their time. Exposed to QML as
// `consent`.

#include <QtCore/QObject>
#include <string_view>

#include "backend/platform/consent_gate.hpp"

namespace zb::test {

class ScriptedConsent final : public QObject, public platform::ConsentGate {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Makes this gate the one of every backend, on the environment the fixture installed.
  void install();

  // Whether the user confirms from now on; a refusal answers as a user who did not confirm.
  Q_INVOKABLE void allow(bool confirmed) { confirmed_ = confirmed; }
  // How long each later check waits before it answers.
  Q_INVOKABLE void hold(int milliseconds) { hold_ms_ = milliseconds; }
  // The checks asked so far, and those answered.
  Q_INVOKABLE int asked() const { return asked_; }
  Q_INVOKABLE int answered() const { return answered_; }

  void require_windows_hello(std::string_view prompt, platform::ConsentAnswer answer) override;

 private:
  bool confirmed_ = false;
  int hold_ms_ = 0;
  int asked_ = 0;
  int answered_ = 0;
};

}  // namespace zb::test
