#pragma once

// A second device of the test, which joins the trusted device's link through its own
// ChatBackend over a data folder and credential file of its own, as its first-run screen does.
// Exposed to QML as `newDevice`.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <memory>

#include "bridge/chat_backend.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

class NewDevice : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Starts joining the link of `code` as the device named `name`; the error text, empty on
  // success. Any earlier new device is dropped first.
  Q_INVOKABLE QString join(const QString& code, const QString& name);
  // The user confirms the words on the new device.
  Q_INVOKABLE void confirm();
  // The user goes back on the new device's first-run screen.
  Q_INVOKABLE void back();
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
