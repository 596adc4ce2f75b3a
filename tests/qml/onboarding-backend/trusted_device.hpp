#pragma once

// A trusted device of an account on the fixture's devserver that issues a link to the device
// under test, driven by the linking flows' own issuer tasks on threads of their own while the
// interface thread runs the window: the creation with its handshake, then the approval once
// the test has compared the words. Each account holds its own store and credentials; a reset
// gives the next link a new account, which has room for the new device. Exposed to QML as
// `trustedDevice`.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/linking/device_link_creation.hpp"
#include "e2e/e2e_accounts.hpp"
#include "support/devserver_process.hpp"

namespace zb::test {

class TrustedDevice : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~TrustedDevice() override;

  // The devserver of the fixture; none when it did not start.
  void serve_on(const DevserverProcess* server) { server_ = server; }

  // Sets up the account when there is none and starts creating a link; the error text, empty
  // once the task runs.
  Q_INVOKABLE QString begin_link();
  // Starts approving the link whose handshake ended; the error text, empty once the task runs.
  Q_INVOKABLE QString approve();
  // Cancels the link on the server, as the trusted device's user does; the error text, empty
  // once the server accepted.
  Q_INVOKABLE QString cancel();
  // Waits for the running task and drops the account.
  Q_INVOKABLE void reset();

  // The link's code once the server accepted it, the words once the handshake ended, whether
  // the approval succeeded, and the failure of the last task; empty or false before.
  Q_INVOKABLE QString code() const;
  Q_INVOKABLE QString words() const;
  Q_INVOKABLE bool approved() const;
  Q_INVOKABLE QString failure() const;

  // The link's state as the server reports it ("pending", "consumed", ...), or the error.
  Q_INVOKABLE QString link_state() const;
  // The state of `device_id` in the account's verified device list, "" when it is not listed,
  // or the error.
  Q_INVOKABLE QString device_state(const QString& device_id) const;

 private:
  linking::LinkingServices services() const;
  // The link whose code the server accepted, on the account that made it.
  std::optional<Uuid> link_id() const;
  void finish_task();
  // Drops the link and every result of its tasks; no task may run.
  void forget_link();

  const DevserverProcess* server_ = nullptr;
  std::optional<e2e::E2eAccount> account_;
  std::thread task_;
  mutable std::mutex mutex_;
  std::optional<linking::IssuedDeviceLink> link_;
  std::optional<linking::CreatedDeviceLink> created_;
  std::string words_;
  bool approved_ = false;
  std::string failure_;
};

}  // namespace zb::test
