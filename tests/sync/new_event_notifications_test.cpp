// The notification step: what the window's visibility and the two preferences let through,
// the texts of message and call toasts, and the cursor that offers each message once.

#include <gmock/gmock.h>

#include "delivery/delivery_test_support.hpp"
#include "sync_test_support.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/sync/new_event_notifications.hpp"

namespace zb::sync::testing {
namespace {

using delivery::testing::conversation_id;
using delivery::testing::DeliveryTest;
using delivery::testing::device_id;
using delivery::testing::event_id;
using delivery::testing::kOwnDevice;

// The default sender of message(), distinct from the own device, whose messages raise nothing.
const Uuid kPeer = device_id(2);

// Repeats a piece of text that may be several bytes long, such as "я" in UTF-8, which the fill
// constructor of std::string cannot do. Zero or fewer times gives an empty string.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class NotificationsTest : public DeliveryTest {
 protected:
  // The conversation is added after the base SetUp. Its title, "Team", is what the expected toasts
  // show. A failed assertion here keeps the test body from running.
  void SetUp() override {
    DeliveryTest::SetUp();
    const wire::Conversation chat{conversation_id(1), wire::ConversationKind::group,
                                  {kOwnDevice, kPeer},
                                  wire::parse_datetime("2023-11-14T22:13:20Z",
                                                       wire::DateTimeForm::lenient)
                                      .value()};
    ASSERT_TRUE(store::upsert_conversation(store_, chat, "Team", std::nullopt));
  }

  // A cached event of `sender` with its decrypted plaintext.
  void message(int sequence, std::string_view kind, std::string_view plaintext,
               const Uuid& sender = kPeer) {
    // The sequence also makes the event id, so each message in a test needs a number of its own.
    // The one-byte ciphertext is filler, as the plaintext is written straight to its table below.
    const store::CachedEvent event{std::uint64_t(sequence), conversation_id(1), sender,
                                   event_id(sequence), "message.olm.v1", Bytes{1},
                                   wire::parse_datetime("2023-11-14T22:13:20Z",
                                                        wire::DateTimeForm::lenient)
                                       .value()};
    ASSERT_TRUE(store::apply_sync_page(store_, std::span(&event, 1), "cursor"));
    // The plaintext is pasted into the SQL, so test texts must not contain an apostrophe. The cast
    // stores it as bytes and not as text.
    delivery::testing::execute(
        store_.path, fmt::format("INSERT INTO decrypted_messages(client_event_id, content_kind,"
                                 " plaintext) VALUES ('{}', '{}', CAST('{}' AS BLOB))",
                                 event_id(sequence).to_string(), kind, plaintext));
  }

  void notify() { notify_new_events(store_, kOwnDevice, visible_, notifier_); }

  std::atomic<bool> visible_{false};
  RecordingNotifier notifier_;
};

TEST_F(NotificationsTest, PreferencesAndVisibilityDecideWhatIsRaised) {
  const std::string long_text(200, 'x');
  const Toast call{"Входящий звонок · Team", "Откройте Zembrik, чтобы ответить", true};
  struct Case {
    std::string name;
    bool visible;
    std::optional<std::string> enabled;   // stored "notifications_enabled"
    std::optional<std::string> previews;  // stored "notification_previews"
    std::string kind;
    std::string plaintext;
    std::vector<Toast> toasts;
    std::vector<std::string> sounds;
  };
  // A missing preference counts as on; "1", "true" and "TRUE" also mean on, while "0" and "yes"
  // turn notifications off. In the characters case, 90 a and 100 я make 190 characters in 290
  // bytes. Cutting at 180 characters leaves 90 я, where a cut at 180 bytes would leave 45.
  const std::vector<Case> cases = {
      {"hidden, defaults", false, std::nullopt, std::nullopt, "text", "hello",
       {{"Team", "hello"}}, {"message_in"}},
      {"long text cut at 180 characters", false, "1", "TRUE", "text", long_text,
       {{"Team", std::string(180, 'x')}}, {"message_in"}},
      {"characters, not bytes", false, std::nullopt, std::nullopt, "text",
       std::string(90, 'a') + repeat("я", 100), {{"Team", std::string(90, 'a') + repeat("я", 90)}},
       {"message_in"}},
      {"visible", true, std::nullopt, std::nullopt, "text", "hello", {}, {}},
      {"notifications off", false, "0", std::nullopt, "text", "hello", {}, {}},
      {"notifications yes means off", false, "yes", std::nullopt, "text", "hello", {}, {}},
      {"previews off", false, "true", "false", "text", "hello", {{"Team", ""}}, {"message_in"}},
      {"a call rings with notifications off", false, "0", std::nullopt, "call_offer", "{}",
       {call}, {"call_ring"}},
      {"a call while visible", true, std::nullopt, std::nullopt, "call_offer", "{}", {}, {}},
      {"an attachment shows its preview, not its record", false, std::nullopt, std::nullopt,
       "attachment",
       R"({"file_name":"plan.pdf","mime":"application/pdf","key":"SECRETKEY"})",
       {{"Team", "📎 plan.pdf"}}, {"message_in"}},
  };
  // The number keeps rising across the cases, so each one adds a message newer than those already
  // offered.
  int sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the two preferences are removed; other rows of client_metadata stay as the earlier
    // cases left them.
    delivery::testing::execute(store_.path,
                               "DELETE FROM client_metadata WHERE key IN"
                               " ('notifications_enabled', 'notification_previews')");
    if (c.enabled) {
      ASSERT_TRUE(store::set_client_metadata(store_, kNotificationsEnabledKey, *c.enabled));
    }
    if (c.previews) {
      ASSERT_TRUE(store::set_client_metadata(store_, kNotificationPreviewsKey, *c.previews));
    }
    message(++sequence, c.kind, c.plaintext);
    // Toasts and sounds pile up in the notifier, so it is emptied before each case.
    notifier_ = {};
    visible_ = c.visible;
    notify();
    // Whole lists are compared, so the cases with empty lists also prove that nothing was raised.
    EXPECT_EQ(notifier_.toasts, c.toasts);
    EXPECT_EQ(notifier_.sounds, c.sounds);
  }
}

TEST_F(NotificationsTest, EachMessageIsOfferedOnceAndOwnMessagesNever) {
  message(1, "text", "seen while visible");
  message(2, "text", "mine", kOwnDevice);
  visible_ = true;
  notify();
  // Both messages are passed over here for different reasons: the first because the window is
  // visible, the second because this device sent it.
  EXPECT_TRUE(notifier_.toasts.empty());

  visible_ = false;
  message(3, "text", "new");
  notify();
  // The window is hidden now, yet message 1 does not come back: being passed over while visible
  // counts as offered. Message 2 stays out as well.
  EXPECT_EQ(notifier_.toasts, (std::vector<Toast>{{"Team", "new"}}));
  // The notifier is not emptied before this second call, so a size still at 1 means that the call
  // added nothing.
  notify();
  EXPECT_EQ(notifier_.toasts.size(), 1u) << "a message is offered once";
}

}  // namespace
}  // namespace zb::sync::testing
