// The program's toasts through its sync loop on the devserver: with the window hidden and the
// fake notification server on the session bus, a peer's message raises one Notify under the
// conversation's title, notifications turned off raise none, and a call offer raises a call's
// toast; on the speaker double the same items play their sounds, and nothing plays while the
// window is visible.

#include <gtest/gtest.h>

#include "backend/account/local_account_writer.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/media/ui_sounds.hpp"
#include "backend/media/wav.hpp"
#include "backend/runtime/data_folder.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "platform/fake_bus_services.hpp"
#include "platform/platform_doubles.hpp"
#include "platform/private_bus.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/sync/new_event_notifications.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::platform::testing {
namespace {

using std::chrono::milliseconds;

class DesktopToastsTest : public test::DevserverSuite {
 protected:
  void SetUp() override {
    environment_ = test::test_environment(credentials_);
    environment_.server_origin = server_->origin();
    environment_.notifier = bridge::program_services().notifier;
    bridge::install_backend_environment(environment_);
  }

  // Activates the profile in the data folder with a fresh invitation, as the program would.
  void activate() {
    const auto invitation = test::create_invitation(*server_);
    ASSERT_TRUE(invitation) << invitation.error().to_string();
    const auto db_path = backend::device_database_path();
    ASSERT_TRUE(db_path);
    net::WorkerRuntime runtime;
    const auto activated = runtime.run(net::activate_with_invitation(
        {"Алиса", *invitation, *db_path},
        {server_->origin(), *credentials_, SystemRandom::instance(), backend::write_local_account}));
    ASSERT_TRUE(activated) << activated.error().to_string();
  }

  // Starts the backend's sync loop with the window hidden, and a peer's chat with this device.
  void start_hidden_with_peer() {
    activate();
    backend_ = std::make_unique<::ChatBackend>();
    ::ChatBackend& backend = *backend_;
    backend.start_sync();
    ASSERT_TRUE(test::spin_until([&] {
      return backend.status() == QString::fromUtf8("E2EE-синхронизация активна");
    })) << backend.status().toStdString();
    backend.set_app_visible(false);
    own_store_ = *backend.backend_state().store;
    auto peer = e2e::set_up_account(*server_, "Боб", random_);
    ASSERT_TRUE(peer) << peer.error().to_string();
    peer_.emplace(std::move(*peer));
    const Uuid own_device = *Uuid::parse(backend.device_id().toStdString());
    const auto chat = e2e::create_chat(*server_, *peer_, {own_device}, false);
    ASSERT_TRUE(chat) << chat.error().to_string();
    chat_ = *chat;
  }

  // The peer sends one event of `kind`; true once this device has stored it.
  bool send_and_receive(std::string_view kind, const std::string& text) {
    const Uuid id = Uuid::random(random_);
    const std::vector<std::uint8_t> body(text.begin(), text.end());
    const std::int64_t now = now_unix_ms(SystemClock::instance());
    EXPECT_TRUE(store::enqueue_pending_plaintext(peer_->store, id, chat_, kind, body, now));
    test::NoPosts results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{peer_->store, peer_->origin, peer_->access_token, peer_->device_id, peer_->state_key},
         now,
         id},
        results);
    ++sent_;
    return test::spin_until([&] {
      const auto count = store::conversation_message_count(own_store_, chat_);
      return count && *count == sent_;
    });
  }

  // A call offer of the peer's chat, as its content text.
  std::string call_offer() {
    wire::CallOfferContent offer;
    offer.call_id = Uuid::random(random_);
    offer.conversation_id = chat_;
    offer.key = base64_encode(Bytes(32, 0x5c), Base64::std_unpadded);
    offer.issued_at_ms = now_unix_ms(SystemClock::instance());
    offer.expires_at_ms = wire::call_offer_expiry(offer.issued_at_ms);
    std::string text;
    wire::write_call_offer_content(text, offer);
    return text;
  }

  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
  bridge::BackendEnvironment environment_;
  SeededRandom random_{7};
  std::optional<e2e::E2eAccount> peer_;
  store::LocalStore own_store_;
  Uuid chat_;
  std::uint64_t sent_ = 0;
  std::unique_ptr<::ChatBackend> backend_;
};

TEST_F(DesktopToastsTest, TheHiddenWindowsSyncLoopRaisesDesktopToasts) {
  FakeNotificationServer desktop(private_bus_address(), {QStringLiteral("body")});
  ASSERT_NO_FATAL_FAILURE(start_hidden_with_peer());

  ASSERT_TRUE(send_and_receive("text", "привет"));
  ASSERT_TRUE(test::spin_until([&] { return desktop.requests().size() == 1; }));
  const auto conversations = store::list_conversations(own_store_, 10);
  ASSERT_TRUE(conversations && conversations->size() == 1);
  const QString title = QString::fromStdString(conversations->front().title);
  const NotifyRequest message = desktop.requests()[0];
  EXPECT_EQ(message.summary, title);
  EXPECT_EQ(message.body, QString::fromUtf8("привет"));
  EXPECT_EQ(message.hints.value(QStringLiteral("category")), QVariant("im.received"));

  ASSERT_TRUE(store::set_client_metadata(own_store_, sync::kNotificationsEnabledKey, "0"));
  ASSERT_TRUE(send_and_receive("text", "тишина"));

  ASSERT_TRUE(send_and_receive("call_offer", call_offer()));
  ASSERT_TRUE(test::spin_until([&] { return desktop.requests().size() >= 2; }));
  // Nothing more arrives: the silenced message raised nothing.
  test::spin_until([] { return false; }, milliseconds(300));
  const auto requests = desktop.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].summary, QString::fromUtf8("Входящий звонок · ") + title);
  EXPECT_EQ(requests[1].body, QString::fromUtf8("Откройте Zembrik, чтобы ответить"));
  EXPECT_EQ(requests[1].hints.value(QStringLiteral("category")), QVariant("call.incoming"));
}

TEST_F(DesktopToastsTest, TheHiddenWindowsSyncLoopPlaysItsSounds) {
  const test::TempDir speaker;
  auto audio = std::make_shared<WavFileAudio>();
  audio->set_speaker(speaker.path());
  ToastNotifier notifier(std::make_shared<RecordingToastPresenter>(), audio);
  environment_.notifier = &notifier;
  bridge::install_backend_environment(environment_);
  ASSERT_NO_FATAL_FAILURE(start_hidden_with_peer());
  // The samples of a kind's clip, as the speaker gets them.
  const auto clip_samples = [](std::string_view kind) {
    return media::decode_wav(*media::ui_sound_clip(kind))->samples;
  };

  ASSERT_TRUE(send_and_receive("text", "привет"));
  auto played = audio->wait_for_played(1, std::chrono::seconds(10));
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].samples, clip_samples("message_in"));

  ASSERT_TRUE(send_and_receive("call_offer", call_offer()));
  played = audio->wait_for_played(2, std::chrono::seconds(10));
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1].samples, clip_samples("call_ring"));

  backend_->set_app_visible(true);
  ASSERT_TRUE(send_and_receive("text", "окно открыто"));
  test::spin_until([] { return false; }, milliseconds(300));
  EXPECT_EQ(audio->output_requests(), 2u);
}

}  // namespace
}  // namespace zb::platform::testing
