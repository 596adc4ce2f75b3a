// The callee of the bridge's call test, in a process of its own: a ChatBackend over the data
// folder of LOCALAPPDATA activates with the invitation it is given and posts its device id once
// it syncs; when the caller's call rings it answers it, posts "connected" once the media path
// is up and "ended" once the call has ended. With "--let-ring" it answers nothing: it posts
// "ringing" when the call rings and, once it stops ringing, "rang" with how long it rang in
// milliseconds and the phase it was left in. It runs on until the caller posts "finish".
//
//   call_answering_device MAILBOX ORIGIN CREDENTIAL_FILE STATUS_FILE INVITATION [--let-ring]

#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "bridge/bridge_test_support.hpp"
#include "bridge/calling_devices.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/linking_devices.hpp"

namespace {

using namespace std::chrono_literals;
using zb::test::Mailbox;

constexpr auto kPatience = 30s;

int give_up(const Mailbox& mailbox, const std::string& reason) {
  mailbox.post(Mailbox::kFailed, "callee: " + reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

// Leaves the call ringing until it stops by itself, and says how long it rang.
int let_ring(const Mailbox& mailbox, ChatBackend& backend) {
  mailbox.post("ringing", "");
  const auto started = std::chrono::steady_clock::now();
  if (!zb::test::spin_until([&] { return !backend.incoming_call(); }, 90s)) {
    return give_up(mailbox, "the call rang on for 90 s");
  }
  const auto rang = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  mailbox.post("rang", std::to_string(rang.count()) + " " + backend.call_phase().toStdString());
  if (!mailbox.wait_for("finish", kPatience)) return give_up(mailbox, "no end came");
  return 0;
}

int run(const Mailbox& mailbox, const std::string& status_file, const std::string& invitation,
        bool ringing_only) {
  ChatBackend backend;
  zb::test::write_statuses_to(backend, status_file);
  const auto state = [&backend] {
    return backend.call_phase().toStdString() + " / " + backend.status().toStdString();
  };
  backend.activate(QString::fromStdString(invitation), QStringLiteral("Борис"));
  if (!zb::test::spin_until(
          [&] { return backend.status() == QStringLiteral("E2EE-синхронизация активна"); },
          kPatience)) {
    return give_up(mailbox, "the sync did not start: " + state());
  }
  mailbox.post("device", backend.device_id().toStdString());

  if (!zb::test::spin_until([&] { return backend.incoming_call(); }, kPatience)) {
    return give_up(mailbox, "no call rang: " + state());
  }
  if (ringing_only) return let_ring(mailbox, backend);
  backend.answer_incoming_call();
  if (!zb::test::spin_until(
          [&] {
            backend.refresh_call_state();
            const auto& flags = backend.backend_state().call_flags;
            return flags && flags->call_connected.load() &&
                   backend.call_phase() == QStringLiteral("connected");
          },
          kPatience)) {
    return give_up(mailbox, "the call did not connect: " + state());
  }
  mailbox.post("connected", "");

  if (!zb::test::spin_until(
          [&] {
            backend.refresh_call_state();
            return !backend.call_active() && backend.call_phase() == QStringLiteral("ended");
          },
          kPatience)) {
    return give_up(mailbox, "the call did not end: " + state());
  }
  mailbox.post("ended", backend.call_state().toStdString());
  if (!mailbox.wait_for("finish", kPatience)) return give_up(mailbox, "no end came");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ringing_only = argc == 7 && std::string(argv[6]) == "--let-ring";
  if (argc != 6 && !ringing_only) {
    std::fprintf(stderr,
                 "usage: %s MAILBOX ORIGIN CREDENTIAL_FILE STATUS_FILE INVITATION [--let-ring]\n",
                 argv[0]);
    return 2;
  }
  const Mailbox mailbox{argv[1]};
  const std::string origin = argv[2];
  const std::string credential_file = argv[3];
  const std::string status_file = argv[4];
  const std::string invitation = argv[5];
  QGuiApplication application(argc, argv);
  zb::test::install_calling_device_environment(origin, credential_file, 660);
  return run(mailbox, status_file, invitation, ringing_only);
}
