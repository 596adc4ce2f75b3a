#pragma once

// The user verification of every backend of an interface test program, which a test lets
// through or refuses. Exposed to QML as `consent`.

#include <QtCore/QObject>
#include <atomic>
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

  platform::ConsentResult require_windows_hello(std::string_view prompt) override;

 private:
  std::atomic<bool> confirmed_{false};
};

}  // namespace zb::test
