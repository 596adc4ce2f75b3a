#pragma once

// A devserver suite whose backend is this device's profile, activated as the program would,
// and whose peer accounts send to it through their own delivery pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/account/local_account_writer.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/runtime/data_folder.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::test {

class ActivatedDeviceSuite : public DevserverSuite {
 protected:
  explicit ActivatedDeviceSuite(std::uint64_t seed) : random_(seed) {}

  void SetUp() override {
    auto environment = test_environment(credentials_);
    environment.server_origin = server_->origin();
    bridge::install_backend_environment(environment);
    const auto invitation = create_invitation(*server_);
    ASSERT_TRUE(invitation) << invitation.error().to_string();
    const auto db_path = backend::device_database_path();
    ASSERT_TRUE(db_path);
    net::WorkerRuntime runtime;
    const auto activated = runtime.run(
        net::activate_with_invitation({"Алиса", *invitation, *db_path},
                                      {server_->origin(), *credentials_, SystemRandom::instance(),
                                       backend::write_local_account}));
    ASSERT_TRUE(activated) << activated.error().to_string();
  }

  // This device's sync loop, started and active, and a new peer account "Боб" with the direct
  // chat it made with this device; none, with the failure reported, when a step fails.
  struct PeerChat {
    Uuid own_device;
    e2e::E2eAccount peer;
    Uuid chat;
  };
  std::optional<PeerChat> start_sync_with_peer(::ChatBackend& backend) {
    backend.start_sync();
    if (!spin_until([&] { return backend.status() == QStringLiteral("E2EE-синхронизация активна"); })) {
      ADD_FAILURE() << "the sync loop did not start: " << backend.status().toStdString();
      return std::nullopt;
    }
    const Uuid own = *Uuid::parse(backend.device_id().toStdString());
    auto peer = e2e::set_up_account(*server_, "Боб", random_);
    if (!peer) {
      ADD_FAILURE() << peer.error().to_string();
      return std::nullopt;
    }
    const auto chat = e2e::create_chat(*server_, *peer, {own}, false);
    if (!chat) {
      ADD_FAILURE() << chat.error().to_string();
      return std::nullopt;
    }
    return PeerChat{own, std::move(*peer), *chat};
  }

  // The peer queues `plaintext` of `kind` in `chat` and runs one delivery pass; gives the
  // event's id.
  Uuid peer_sends(const e2e::E2eAccount& peer, const Uuid& chat, const std::string& kind,
                  const std::string& plaintext) {
    const Uuid id = Uuid::random(random_);
    const std::vector<std::uint8_t> body(plaintext.begin(), plaintext.end());
    const std::int64_t now = now_unix_ms(SystemClock::instance());
    EXPECT_TRUE(store::enqueue_pending_plaintext(peer.store, id, chat, kind, body, now));
    NoPosts results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{peer.store, peer.origin, peer.access_token, peer.device_id, peer.state_key}, now, id},
        results);
    return id;
  }

  TempDir folder_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  SeededRandom random_;
};

}  // namespace zb::test
