#pragma once

// A second device of the test, which joins the trusted device's link through its own
// ChatBackend over a data folder and credential file of its own, as its first-run screen does;
// and the user verification of both devices, which a test lets through or refuses. Exposed to
// QML as `newDevice` and `consent`.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <atomic>
#include <memory>
#include <optional>

#include "backend/platform/consent_gate.hpp"
#include "bridge/chat_backend.hpp"
#include "support/temp_dir.hpp"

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

class NewDevice : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Starts joining the link of `code` as the device named `name`; the error text, empty on
  // success. Any earlier new device is dropped first.
  Q_INVOKABLE QString join(const QString& code, const QString& name);
  // The user confirms the words on the new device.
  Q_INVOKABLE void confirm();
  // Drops the device and its folder.
  Q_INVOKABLE void reset();

  // The new device's link state, words, status, activation and identifier; empty or false
  // before a join.
  Q_INVOKABLE QString state() const;
  Q_INVOKABLE QString words() const;
  Q_INVOKABLE QString status() const;
  Q_INVOKABLE bool activated() const;
  Q_INVOKABLE QString device_id() const;

 private:
  std::unique_ptr<::ChatBackend> backend_;
  std::unique_ptr<TempDir> folder_;
};

}  // namespace zb::test
