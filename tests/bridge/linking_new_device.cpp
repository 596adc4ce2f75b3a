// The new device of the device-linking test, in a process of its own: a ChatBackend over the
// data folder of LOCALAPPDATA joins the account with the code the trusted device posts, posts
// the words it shows, confirms them once the trusted device has approved, and posts its device
// id when it is activated and syncing. It runs on until the trusted device posts "finish".
//
//   linking_new_device MAILBOX ORIGIN CREDENTIAL_FILE STATUS_FILE

#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/linking_devices.hpp"

namespace {

using namespace std::chrono_literals;
using zb::test::Mailbox;

constexpr auto kPatience = 60s;

// Posts why the run stopped and gives the exit status of a failure.
int give_up(const Mailbox& mailbox, const std::string& reason) {
  mailbox.post(Mailbox::kFailed, "new device: " + reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

int run(const Mailbox& mailbox, const std::string& status_file) {
  ChatBackend backend;
  zb::test::write_statuses_to(backend, status_file);
  const auto state = [&backend] {
    return backend.target_link_state().toStdString() + " / " + backend.status().toStdString();
  };
  const auto code = mailbox.wait_for("code", kPatience);
  if (!code) return give_up(mailbox, "no link code came");
  backend.connect_existing_account(QString::fromStdString(*code), QStringLiteral("Ноутбук"));
  if (!zb::test::spin_until(
          [&] { return backend.target_link_state() == QStringLiteral("sas_ready"); }, kPatience)) {
    return give_up(mailbox, "the words did not come: " + state());
  }
  mailbox.post("words", backend.target_link_sas().toStdString());

  if (!mailbox.wait_for("approved", kPatience)) return give_up(mailbox, "no approval came");
  backend.confirm_existing_account_sas();
  if (!zb::test::spin_until(
          [&] { return backend.target_link_state() == QStringLiteral("consumed"); }, kPatience)) {
    return give_up(mailbox, "the link was not completed: " + state());
  }
  if (!backend.activated()) return give_up(mailbox, "completed but not activated: " + state());
  if (!zb::test::spin_until(
          [&] { return backend.status() == QStringLiteral("E2EE-синхронизация активна"); },
          kPatience)) {
    return give_up(mailbox, "the sync did not start: " + state());
  }
  mailbox.post("joined", backend.device_id().toStdString());

  if (!mailbox.wait_for("finish", kPatience)) return give_up(mailbox, "no end came");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MAILBOX ORIGIN CREDENTIAL_FILE STATUS_FILE\n", argv[0]);
    return 2;
  }
  const Mailbox mailbox{argv[1]};
  const std::string origin = argv[2];
  const std::string credential_file = argv[3];
  const std::string status_file = argv[4];
  QGuiApplication application(argc, argv);
  zb::test::install_linking_device_environment(origin, credential_file);
  return run(mailbox, status_file);
}
