// The conversation reload of ChatBackend over a real database in a temporary data folder,
// seeded through the store's own ingest: the order of its signals, paging, the sidebar and
// message searches, the jump to a replied-to message, the row readers, the call offer that
// rings, in the selected conversation or in any other, and the reload of a read mark.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QtCore/QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/conversations/saved_position.hpp"
#include "bridge/conversation_fixture.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::bridge {
namespace {

// Records the change signals of the properties that the reload writes, in order.
class SignalLog {
 public:
  // Connects one lambda per listed signal, so the log's order is the order of emission and not
  // that of the list below. The lambdas hold `this`: the log must stay at its address, and the
  // backend must not emit once the log is gone.
  explicit SignalLog(ChatBackend& backend) {
// Builds both the signal's name and the logged text from the property name, so the expectations
// can list plain property names.
#define ZB_RECORD(name) \
  QObject::connect(&backend, &ChatBackend::name##Changed, [this] { names_.push_back(#name); });
    // A property missing from this list never shows up in an expectation. The tests read status
    // and call_state directly for that reason.
    ZB_RECORD(conversation_count)
    ZB_RECORD(selected_conversation_id)
    ZB_RECORD(message_count)
    ZB_RECORD(conversation_revision)
    ZB_RECORD(message_revision)
    ZB_RECORD(has_older_messages)
    ZB_RECORD(selected_title)
    ZB_RECORD(selected_peer_id)
    ZB_RECORD(safety_code)
    ZB_RECORD(incoming_call)
    ZB_RECORD(call_phase)
    ZB_RECORD(call_detail)
    ZB_RECORD(message_search_active)
#undef ZB_RECORD
  }
  // Empties the log as it returns it, so an expectation covers just what was emitted since the
  // previous call.
  std::vector<std::string> take() {
    return std::exchange(names_, {});
  }

 private:
  std::vector<std::string> names_;
};

class ConversationReloadTest : public ConversationFixture {
 protected:
  // `call` numbers the call and not the event: call 1 gets the id event_id(9001), clear of the
  // event numbers the tests use for messages. hangup_json derives the same id from the same
  // number, which is how a hang-up names its offer.
  static std::string offer_json(int call, const Uuid& chat, std::int64_t issued) {
    wire::CallOfferContent offer;
    offer.call_id = event_id(9000 + static_cast<std::uint64_t>(call));
    offer.conversation_id = chat;
    offer.key = "a2V5";
    offer.issued_at_ms = issued;
    // An offer is valid for 60 seconds after its issue. One issued at kNow - 1000 therefore
    // expires at kNow + 59000, the instant to which two tests set the clock.
    offer.expires_at_ms = issued + 60000;
    std::string json;
    wire::write_call_offer_content(json, offer);
    return json;
  }

  static std::string hangup_json(int call, const Uuid& chat) {
    wire::CallControlContent control;
    control.call_id = event_id(9000 + static_cast<std::uint64_t>(call));
    control.conversation_id = chat;
    control.action = wire::CallControlAction::hangup;
    std::string json;
    wire::write_call_control_content(json, control);
    return json;
  }

  // "Боб" with a text, a call offer issued a second ago and a text after it.
  std::unique_ptr<ChatBackend> start_with_an_offer() {
    // Events 1 to 3 become rows 0 to 2. The text after the offer keeps the offer off the last row,
    // so it has to be found further up.
    add_chat(kChat, "Боб", kPeer, 10);
    receive(1, kChat, "text", "звоню");
    receive(2, kChat, "call_offer", offer_json(1, kChat, kNow - 1000));
    receive(3, kChat, "text", "алло?");
    return start();
  }

  // Two chats: "Боб" with three texts and, newer, "Кэрол" with two.
  void seed_two_chats() {
    // The higher day and the later messages both put "Кэрол" at row 0, which makes it the
    // conversation selected at start. The tests about calls elsewhere rely on "Боб" not being
    // selected.
    add_chat(kChat, "Боб", kPeer, 10);
    add_chat(kOtherChat, "Кэрол", kOtherPeer, 11);
    receive_many(1, 3, kChat, "text", [](std::uint64_t n) { return fmt::format("от Боба {}", n); });
    // The sender is passed explicitly, because the default is kPeer, who belongs to the other
    // chat.
    receive_many(
        4, 5, kOtherChat, "text", [](std::uint64_t n) { return fmt::format("от Кэрол {}", n); },
        kOtherPeer);
  }
};

TEST_F(ConversationReloadTest, SelectingAnotherConversationSignalsInTheFixedOrder) {
  seed_two_chats();
  const auto backend = start();
  EXPECT_EQ(backend->selected_conversation_id(), q(kOtherChat.to_string()));
  EXPECT_EQ(backend->message_count(), 2);
  EXPECT_EQ(backend->conversation_count(), 2);
  SignalLog log(*backend);

  // Changes the selection in the state and reloads, without going through select_conversation, so
  // the log holds the signals of the reload alone.
  backend->backend_state().selected_conversation = kChat;
  backend->reload_selected_conversation();
  // The selected id is announced first, then the rows and revisions, then the title and the peer.
  // conversation_count stays at 2 and has_older_messages stays false, so neither signals.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"selected_conversation_id", "message_count",
                                                  "conversation_revision", "message_revision",
                                                  "selected_title", "selected_peer_id"}));
  EXPECT_EQ(backend->selected_title(), q("Боб"));
  EXPECT_EQ(backend->selected_peer_id(), q(kPeer.to_string()));
  EXPECT_EQ(backend->message_at(2), q("от Боба 3"));

  // A sync-like reload with nothing new still moves both revisions, and only them.
  const std::int32_t revision = backend->message_revision();
  backend->reload_selected_conversation();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"conversation_revision", "message_revision"}));
  EXPECT_EQ(backend->message_revision(), revision + 1);

  // A message arrives.
  receive(6, kChat, "text", "ещё");
  backend->reload_selected_conversation();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_count", "conversation_revision",
                                                  "message_revision"}));

  // The search reloads as well: one of the four rows matches, without regard to case, and the flag
  // is announced before the rows change. Clearing goes through the same order.
  backend->search_messages(q("ЕЩЁ"), false);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_search_active", "message_count",
                                                  "conversation_revision", "message_revision"}));
  EXPECT_EQ(backend->message_count(), 1);
  EXPECT_EQ(backend->message_at(0), q("ещё"));
  backend->clear_message_search();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_search_active", "message_count",
                                                  "conversation_revision", "message_revision"}));
  EXPECT_EQ(backend->message_count(), 4);
}

TEST_F(ConversationReloadTest, ASyncResultEndsInAReload) {
  seed_two_chats();
  const auto backend = start();
  // Event 6 is written straight to the store, so the backend knows nothing of it until
  // apply_sync_result reloads.
  receive(6, kOtherChat, "text", "новое", kOtherPeer);
  SignalLog log(*backend);
  backend->apply_sync_result("E2EE-синхронизация активна", true);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_count", "conversation_revision",
                                                  "message_revision"}));
  EXPECT_EQ(backend->message_at(2), q("новое"));
}

TEST_F(ConversationReloadTest, PagingThroughOlderMessages) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 120, kChat, "text",
               [](std::uint64_t n) { return fmt::format("сообщение {}", n); });
  const auto backend = start();
  EXPECT_EQ(backend->message_count(), 50);
  EXPECT_TRUE(backend->has_older_messages());
  // A page holds the newest 50 of the 120 events, 71 to 120, with the oldest at index 0.
  EXPECT_EQ(backend->message_at(0), q("сообщение 71"));

  // The search covers the loaded page only.
  backend->search_messages(q("сообщение 5 "), false);
  EXPECT_TRUE(backend->message_search_active());
  EXPECT_EQ(backend->message_count(), 0);
  backend->clear_message_search();

  // Created after the search was cleared, so that the signals of the search stay out of the log.
  SignalLog log(*backend);
  // The limit goes from 50 to 100, which loads events 21 to 120. Older ones remain, so
  // has_older_messages does not change and does not signal.
  backend->load_older_messages();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_count", "conversation_revision",
                                                  "message_revision"}));
  EXPECT_EQ(backend->message_count(), 100);
  EXPECT_TRUE(backend->has_older_messages());
  // The limit of 150 exceeds the 120 stored events, and the flag turns false, announced after the
  // revisions.
  backend->load_older_messages();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_count", "conversation_revision",
                                                  "message_revision", "has_older_messages"}));
  EXPECT_EQ(backend->message_count(), 120);
  EXPECT_FALSE(backend->has_older_messages());
  // The limit grows by whole pages and is not cut to the number of rows found. Once the flag is
  // false, a further call leaves it alone.
  EXPECT_EQ(backend->backend_state().page_limit, 150u);
  backend->load_older_messages();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(backend->backend_state().page_limit, 150u);
}

// Edits and deletions are cached events too, folded into the rows they name: a conversation
// whose every event is loaded has no older messages however many of them were edited.
TEST_F(ConversationReloadTest, EditsAndDeletionsDoNotCountAsOlderMessages) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 40, kChat, "text",
               [](std::uint64_t n) { return fmt::format("сообщение {}", n); });
  // Events 41 to 43 edit texts 11 to 13, since the target is n - 30. The doubled braces in the
  // format string come out as single ones.
  for (const std::uint64_t n : {41u, 42u, 43u}) {
    receive(n, kChat, "edit",
            fmt::format(R"({{"target":"{}","text":"правка"}})", event_id(n - 30).to_string()));
  }
  receive(44, kChat, "delete", fmt::format(R"({{"target":"{}"}})", event_id(5).to_string()));
  const auto backend = start();
  // 40 texts less the deleted one give 39 rows, while the store holds 44 events. The page limit
  // counts events, and 44 fit into 50, so nothing older remains even though fewer than 50 rows
  // show.
  EXPECT_EQ(backend->message_count(), 39);
  EXPECT_FALSE(backend->has_older_messages());
  SignalLog log(*backend);
  backend->load_older_messages();
  EXPECT_TRUE(log.take().empty());

  // One event beyond the page: the 51st newest.
  receive_many(45, 51, kChat, "text", [](std::uint64_t n) { return fmt::format("ещё {}", n); });
  backend->reload_selected_conversation();
  EXPECT_TRUE(backend->has_older_messages());
  backend->load_older_messages();
  EXPECT_FALSE(backend->has_older_messages());
  EXPECT_EQ(backend->message_count(), 46);
}

// The safety code follows the encryption state it comes from: a reload after the state was
// replaced shows the new state's code.
TEST_F(ConversationReloadTest, TheSafetyCodeFollowsTheEncryptionState) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "привет");
  // A fixed seed makes the generated keys the same on each run.
  SeededRandom random(7);
  const crypto::PickleKey key = crypto::PickleKey::generate(random);
  // Generated once and pinned in both identities, so a different code can only come from this
  // device's own keys.
  const crypto::DeviceKeyBundle peer =
      crypto::generate_device_key_bundle(kPeer, random).value().public_bundle;
  // Writes a fresh identity over the stored state, under the lock that the guard takes over. A
  // failed ASSERT leaves only the lambda, not the test.
  const auto store_new_identity = [&] {
    auto identity = crypto::generate_device_key_bundle(kDevice, random).value();
    identity.peer_pins.emplace(kPeer, peer);
    store::CryptoStateGuard guard(store::CryptoStateLock::acquire().value(), store_, key,
                                  std::move(identity));
    ASSERT_TRUE(guard.commit());
  };
  // Reads the code from the store without the backend, which gives the expectation a source of its
  // own.
  const auto stored_code = [&] { return q(store::load_peer_pin(store_, key, kPeer).value()); };
  store_new_identity();
  const auto backend = start();
  ChatBackendState& state = backend->backend_state();
  // The key must be the one the state was stored with, or the backend could not open it. Key and
  // token are set by hand, and the reload after them is the first to have both.
  state.pickle_key.emplace();
  std::ranges::copy(key.bytes(), state.pickle_key->begin());
  state.access_token = "token";
  backend->reload_selected_conversation();
  const QString first = backend->safety_code();
  EXPECT_EQ(first, stored_code());
  // Nothing was replaced in between, so the code must stay the same; the difference found at the
  // end is then due to the new state.
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->safety_code(), first);

  store_new_identity();
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->safety_code(), stored_code());
  // Guards against a code kept from the earlier reload: matching the store would mean little if
  // both identities gave the same code.
  EXPECT_NE(backend->safety_code(), first);
}

// At the store's cap a higher limit reads the same rows: the limit rises, nothing reloads.
TEST_F(ConversationReloadTest, NoReloadForOlderMessagesAtTheCap) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 60, kChat, "text",
               [](std::uint64_t n) { return fmt::format("сообщение {}", n); });
  const auto backend = start();
  // Both values are forced. Sixty events fit into one larger page and would leave the flag false,
  // and with a false flag load_older_messages does nothing at all.
  backend->backend_state().page_limit = 10000;
  backend->setHas_older_messages(true);  // as beyond 10,000 stored events
  SignalLog log(*backend);
  // The limit rises by one page, from 10000 to 10050, but the log stays empty and the flag stays
  // true.
  backend->load_older_messages();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(backend->backend_state().page_limit, 10050u);
  EXPECT_TRUE(backend->has_older_messages());
}

// The conversation opened at start loads the page of its saved position and restores it, as
// choosing it does, and knows of older messages before any reload.
TEST_F(ConversationReloadTest, TheStartUpPageFollowsTheSavedPosition) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    int rows;
    std::int32_t restored;
    double offset;
    bool older;
  };
  const std::string forty = event_id(40).to_string();
  // Limit 100 loads events 21 to 120, so event 40 is at index 19. Limit 200 covers all 120 events,
  // which puts it at index 39 and leaves nothing older. The case without a saved value has to come
  // first, since no later step removes the metadata.
  const Case cases[] = {
      {"nothing saved (first)", std::nullopt, 50, -1, 0, true},
      {"the end", "end", 50, -1, 0, true},
      {"a row of a longer page", R"({"id":")" + forty + R"(","limit":100,"offset":12.5})", 100, 19,
       12.5, true},
      {"a page beyond the history", R"({"id":")" + forty + R"(","limit":200,"offset":0.0})", 120,
       39, 0, false},
  };
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 120, kChat, "text",
               [](std::uint64_t n) { return fmt::format("сообщение {}", n); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = backend::saved_position_key(kChat);
    if (c.stored) {
      ASSERT_TRUE(store::set_client_metadata(store_, key, *c.stored));
    }
    // Built directly and not through start(), which would reload: the values must be right after
    // construction alone. Being const, the backend cannot be reloaded here by mistake.
    const ChatBackend backend;
    EXPECT_EQ(backend.message_count(), c.rows);
    EXPECT_EQ(backend.restore_message_index(), c.restored);
    EXPECT_EQ(backend.restore_message_offset(), c.offset);
    EXPECT_EQ(backend.has_older_messages(), c.older);
  }
}

TEST_F(ConversationReloadTest, TheSidebarSearchDecidesTheSelection) {
  seed_two_chats();
  const auto backend = start();
  ChatBackendState& state = backend->backend_state();
  // Selects the second conversation in the list, so that falling back to the first can be told
  // apart from keeping the selection.
  state.selected_conversation = kChat;
  backend->reload_selected_conversation();

  // Nothing matches: no rows and no selection.
  state.conversation_query = "  никто ";
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->conversation_count(), 0);
  EXPECT_EQ(backend->selected_conversation_id(), QString());
  EXPECT_EQ(backend->selected_title(), QString());
  EXPECT_EQ(backend->message_count(), 0);
  EXPECT_FALSE(backend->has_older_messages());

  // Cleared: the first conversation, not the one selected before the search.
  state.conversation_query.clear();
  // The empty selection was not remembered as "Боб", so the first row of the full list is taken.
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_conversation_id(), q(kOtherChat.to_string()));

  // A search that hides the selected one moves the selection; titles and previews match
  // without regard to case.
  state.conversation_query = "БОБ";
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->conversation_count(), 1);
  EXPECT_EQ(backend->selected_conversation_id(), q(kChat.to_string()));
  // No title contains this text. It matches the preview "от Кэрол 5", the newest message of that
  // chat.
  state.conversation_query = "кэрол 5";
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
}

TEST_F(ConversationReloadTest, WithoutADeviceIdTheConversationHasNoRows) {
  seed_two_chats();
  const auto backend = start();
  // A text that does not parse as an id. The sidebar still supplies the title, but no message rows
  // are built, and the row keys come out as an empty JSON array.
  backend->setDevice_id(q("not-a-device"));
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
  EXPECT_EQ(backend->message_count(), 0);
  EXPECT_TRUE(backend->has_older_messages());
  EXPECT_EQ(backend->message_row_keys(), q("[]"));
}

TEST_F(ConversationReloadTest, WithoutAStoreNothingChanges) {
  const test::TempDir elsewhere;
  // A regular file where a folder is expected: no data folder can be created beneath it, so the
  // backend ends up without a store.
  const std::filesystem::path file = elsewhere.path() / "not-a-folder";
  { std::ofstream(file) << "x"; }
  // Overrides the fixture's own LOCALAPPDATA for the rest of this test, and must be in place
  // before the backend is constructed.
  const test::ScopedEnv unusable("LOCALAPPDATA", file.string());
  ChatBackend backend;
  ASSERT_FALSE(backend.backend_state().store);
  SignalLog log(backend);
  backend.reload_selected_conversation();
  backend.search_messages(q("x"), false);
  // The search still sets its flag, but the reload stops before it touches anything else: neither
  // the markdown generation nor the message revision leaves 0.
  EXPECT_EQ(log.take(), std::vector<std::string>{"message_search_active"});
  EXPECT_EQ(backend.backend_state().markdown_generation, 0u);
  EXPECT_EQ(backend.message_revision(), 0);
  EXPECT_EQ(backend.message_transcript(0), QString());
}

TEST_F(ConversationReloadTest, RowReadersByIndex) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "РџСЂРёРІРµС‚, РјРёСЂ");
  // Sent by kDevice, which is this device's id, and therefore shown as the user's own.
  receive(2, kChat, "text", "моё", kDevice);
  const auto backend = start();
  ASSERT_EQ(backend->message_count(), 2);
  EXPECT_EQ(backend->message_at(-1), q("Привет, мир"));  // read repaired
  EXPECT_FALSE(backend->message_is_own(-1));
  EXPECT_TRUE(backend->message_is_own(1));
  EXPECT_EQ(backend->message_at(2), QString());
  EXPECT_FALSE(backend->message_is_own(2));
  // A row that does not exist gives a fixed peak of 3. For an existing one the peak is computed
  // from the bar and the row: bar 5 of row 1 gives (55 + 7) % 18 + 4 = 12.
  EXPECT_EQ(backend->message_voice_peak(2, 0), 3);
  EXPECT_EQ(backend->message_voice_peak(1, 5), ((11 * 5 + 7 * 1) % 18) + 4);
  EXPECT_EQ(backend->message_event_id(1), q(event_id(2).to_string()));
  EXPECT_EQ(backend->message_sender_id(0), q(kPeer.to_string()));
  EXPECT_EQ(backend->message_content_kind(0), q("text"));
  // receive() dates event n to n seconds past 10:00 UTC, so event 1 is at 10:00:01.
  EXPECT_EQ(backend->message_created_at_ms(0),
            static_cast<double>(wire::DateTime{2026, 12, 15, 10, 0, 1, 0, 0}.unix_ms()));
  EXPECT_EQ(backend->message_send_error(0), QString());
  EXPECT_FALSE(backend->message_is_call_offer(0) || backend->message_is_call_event(0) ||
               backend->message_is_voice(0) || backend->message_is_attachment(0) ||
               backend->message_has_reply(0) || backend->message_is_edited(0));
  const QString keys = backend->message_row_keys();
  // Pins the start of the JSON text, including contentStamp as the first key of a row, so
  // reordering the keys breaks this check.
  EXPECT_TRUE(keys.startsWith(q("[{\"contentStamp\":\""))) << keys.toStdString();
  EXPECT_TRUE(keys.contains(q(event_id(2).to_string())));
}

// The jump loads the pages that hold the replied-to message and one page more, never fewer
// than are loaded.
TEST_F(ConversationReloadTest, JumpingToARepliedToMessage) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 300, kChat, "text",
               [](std::uint64_t n) { return fmt::format("сообщение {}", n); });
  // Three replies with different targets: event 181 is stored but outside the first page, event
  // 500 does not exist, and event 280 is close by. With 303 events the first page holds 254 to
  // 303, so the replies are at rows 47, 48 and 49.
  receive(301, kChat, "reply",
          fmt::format(R"({{"target":"{}","text":"да"}})", event_id(181).to_string()));
  receive(302, kChat, "reply", fmt::format(R"({{"target":"{}"}})", event_id(500).to_string()));
  receive(303, kChat, "reply",
          fmt::format(R"({{"target":"{}","text":"рядом"}})", event_id(280).to_string()));
  const auto backend = start();
  ASSERT_EQ(backend->message_count(), 50);
  EXPECT_TRUE(backend->message_has_reply(47));
  EXPECT_EQ(backend->message_reply_excerpt(47), q("Исходное сообщение"));  // not loaded yet

  EXPECT_FALSE(backend->load_reply_target(0));  // a text replies to nothing

  // 123 events from the target on: three pages hold it, and one more.
  backend->backend_state().message_query = "сообщение";
  backend->setMessage_search_active(true);
  EXPECT_TRUE(backend->load_reply_target(47));
  EXPECT_FALSE(backend->message_search_active());
  // 303 - 181 + 1 = 123 events need three pages of 50, and one more makes 200.
  EXPECT_EQ(backend->backend_state().page_limit, 200u);
  EXPECT_EQ(backend->message_count(), 200);
  EXPECT_EQ(backend->backend_state().restore_target, event_id(181));
  // The rows now start at event 104, so the target is at 181 - 104 = 77 and the reply itself at
  // 301 - 104 = 197. With the target loaded, the excerpt shows its text.
  EXPECT_EQ(backend->restore_message_index(), 77);
  EXPECT_EQ(backend->message_reply_excerpt(197), q("сообщение 181"));

  // A nearer target keeps the rows that are loaded.
  EXPECT_TRUE(backend->load_reply_target(199));
  EXPECT_EQ(backend->backend_state().page_limit, 200u);
  EXPECT_EQ(backend->restore_message_index(), 176);

  // Row 198 replies to the event that is not stored. The jump fails with a status, and the page
  // stays as it was.
  EXPECT_FALSE(backend->load_reply_target(198));
  EXPECT_EQ(backend->status(), q("Оригинал отсутствует в загруженной локальной истории"));
  EXPECT_EQ(backend->backend_state().page_limit, 200u);
}

TEST_F(ConversationReloadTest, AnOfferInTheSelectedConversationRingsUntilItLapses) {
  const auto backend = start_with_an_offer();
  EXPECT_TRUE(backend->incoming_call());
  EXPECT_EQ(backend->call_phase(), q("incoming"));
  EXPECT_EQ(backend->call_detail(), q("Ключ звонка получен через E2EE-канал"));
  ASSERT_TRUE(backend->backend_state().incoming_offer);
  EXPECT_EQ(backend->backend_state().incoming_offer->client_event_id, event_id(2));

  // A search that hides the offer's row keeps the offer itself.
  backend->search_messages(q("алло"), false);
  EXPECT_EQ(backend->message_count(), 1);
  ASSERT_TRUE(backend->backend_state().incoming_offer);
  EXPECT_EQ(backend->backend_state().incoming_offer->client_event_id, event_id(2));
  backend->clear_message_search();

  SignalLog log(*backend);
  // One millisecond before the expiry at kNow + 59000 the call still rings; at that very instant
  // it counts as missed. Time alone does not change the state: it is the reload that judges it.
  clock_.set(kNow + 58999);
  backend->reload_selected_conversation();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"conversation_revision", "message_revision"}));
  clock_.set(kNow + 59000);
  backend->reload_selected_conversation();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"conversation_revision", "message_revision",
                                                  "incoming_call", "call_phase", "call_detail"}));
  // call_state is not among the logged signals, so its text is checked here.
  EXPECT_EQ(backend->call_state(), q("Пропущенный звонок"));
  EXPECT_EQ(backend->call_phase(), q("missed"));
  EXPECT_EQ(backend->call_detail(), q("Вы не ответили на входящий звонок"));
  EXPECT_FALSE(backend->backend_state().incoming_offer);
}

// Marking the tail read reloads as every reload does, the offer judged at the current time,
// but keeps the rows it holds: the read state is no part of them, and a message stored since
// comes with the reload that its own arrival brings.
TEST_F(ConversationReloadTest, AReadMarkReloadsTheSidebarAndKeepsTheHeldRows) {
  const auto backend = start_with_an_offer();
  ASSERT_TRUE(backend->incoming_call());
  ASSERT_EQ(backend->conversation_unread_at(0), 3);
  // Stored after the backend loaded its rows, so the store is one event ahead of the list.
  receive(4, kChat, "text", "уже после");
  clock_.set(kNow + 59000);
  SignalLog log(*backend);
  // Event 3 is the last row held, which is enough to count as the tail although event 4 is already
  // stored.
  backend->mark_selected_read_through(q(event_id(3).to_string()), true);
  // message_count is absent because the rows are kept. The lapsed offer is still noticed, so the
  // three call signals follow the revisions.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"conversation_revision", "message_revision",
                                                  "incoming_call", "call_phase", "call_detail"}));
  // The sidebar is read anew from the store and counts event 4, which lies beyond the mark.
  EXPECT_EQ(backend->conversation_unread_at(0), 1);
  EXPECT_EQ(backend->call_phase(), q("missed"));
  EXPECT_EQ(backend->message_count(), 3);
  EXPECT_EQ(backend->message_at(2), q("алло?"));
  // An ordinary reload reads the rows again and brings in event 4 as the fourth.
  backend->reload_selected_conversation();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"message_count", "conversation_revision",
                                                  "message_revision"}));
  EXPECT_EQ(backend->message_at(3), q("уже после"));
}

TEST_F(ConversationReloadTest, AnOfferInAnotherConversationOpensIt) {
  seed_two_chats();
  const auto backend = start();
  ChatBackendState& state = backend->backend_state();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
  // Leaves an active message search behind, which the switch to the ringing conversation has to
  // end.
  backend->search_messages(q("Кэрол"), true);

  // A sidebar search hides the conversation that rings; the call clears it.
  state.conversation_query = "кэрол";
  // A larger page than the default, so that the return to 50 on opening the other conversation can
  // be seen.
  state.page_limit = 200;
  receive(6, kChat, "call_offer", offer_json(1, kChat, kNow));
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_conversation_id(), q(kChat.to_string()));
  EXPECT_EQ(backend->selected_title(), q("Боб"));
  EXPECT_TRUE(backend->incoming_call());
  EXPECT_EQ(backend->call_phase(), q("incoming"));
  // Both conversations are listed again: the sidebar search was dropped, as it would have hidden
  // the one that rings.
  EXPECT_EQ(backend->conversation_count(), 2);
  EXPECT_TRUE(state.conversation_query.empty());
  EXPECT_TRUE(state.message_query.empty());
  EXPECT_FALSE(backend->message_search_active());
  EXPECT_EQ(state.page_limit, 50u);
  // The three texts and the offer. The search for the other chat's name no longer filters them.
  EXPECT_EQ(backend->message_count(), 4);
  EXPECT_EQ(state.incoming_offer->conversation_id, kChat);
}

TEST_F(ConversationReloadTest, OffersElsewhereThatDoNotRingMoveNothing) {
  seed_two_chats();
  const auto backend = start();
  // Settled by a later hang-up, or sent by this device.
  receive(6, kChat, "call_offer", offer_json(1, kChat, kNow));
  receive(7, kChat, "call_hangup", hangup_json(1, kChat), kDevice);
  // Also fresh, but its sender is this device, and a device does not ring for its own call.
  receive(8, kChat, "call_offer", offer_json(2, kChat, kNow), kDevice);
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
  EXPECT_FALSE(backend->incoming_call());
  EXPECT_EQ(backend->call_phase(), q("idle"));

  // During a call nothing moves, whatever rings.
  receive(9, kChat, "call_offer", offer_json(4, kChat, kNow));
  backend->setCall_active(true);
  backend->setCall_phase(q("connected"));
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
  EXPECT_FALSE(backend->incoming_call());
  EXPECT_EQ(backend->call_phase(), q("connected"));
  // The clock has not moved, so the offer is still valid, and the first reload after the call
  // opens its conversation.
  backend->setCall_active(false);
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Боб"));
  EXPECT_TRUE(backend->incoming_call());
}

TEST_F(ConversationReloadTest, LocalOnlyMessagesElsewhereAreNeverOffers) {
  seed_two_chats();
  const auto backend = start();
  const std::string local = offer_json(3, kChat, kNow);
  // By kind, sender and time this would be a ringing offer. It differs only in being appended as a
  // local message and not received as a synced event, and that alone keeps it from ringing.
  ASSERT_TRUE(store::append_local_message(store_, kChat, kPeer, "call_offer",
                                          std::vector<std::uint8_t>(local.begin(), local.end())));
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->selected_title(), q("Кэрол"));
  EXPECT_FALSE(backend->incoming_call());
}

}  // namespace
}  // namespace zb::bridge
