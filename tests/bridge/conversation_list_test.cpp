// The sidebar's side of ChatBackend over a real database: the conversation row readers, the
// list position saved per conversation and restored on selection, marking what was read,
// renaming and the saved-messages conversation.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QtCore/QString>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/conversation_fixture.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::bridge {
namespace {

// Drives ChatBackend the way the sidebar does and checks both what its getters return and what it
// leaves in the client metadata. Tests seed chats through the fixture first and build the backend
// afterwards with start() or chat_with(), so the seeded rows are there for its first reload; two
// tests fill the backend's state by hand instead. The metadata helper reads around the backend, so
// a saved position is compared in its stored form as well as through the restore getters. Expected
// clock texts depend on the time zone and the wall clock fixed in SetUp.
std::optional<std::string> stored(const store::LocalStore& store, const std::string& key) {
  auto value = store::get_client_metadata(store, key);
  EXPECT_TRUE(value) << value.error().to_string();
  return value ? *value : std::nullopt;
}

// Spelled out here instead of taken from the backend, so a changed key there fails the tests that
// write or read a saved position under it.
std::string anchor_key(const Uuid& chat) { return "ui_chat_anchor_" + chat.to_string(); }

class ConversationListTest : public ConversationFixture {
 protected:
  // The base runs first because it opens the store and installs the environment that points at
  // clock_. TZ is already set by the zone_ member at construction, but the C library picks it up
  // for certain only through tzset. 11:00 at offset 60 is 10:00 UTC, the same instant as kNow.
  void SetUp() override {
    ConversationFixture::SetUp();
    ::tzset();
    clock_.set(local_ms(2026, 12, 15, 11, 0));
  }
  // The order matters: ending the override first lets tzset read the environment as it is without
  // it, so the zone does not leak into tests that run later in the same process.
  void TearDown() override {
    zone_.reset();
    ::tzset();
  }

  // "Боб" with `messages` received texts, selected.
  std::unique_ptr<ChatBackend> chat_with(std::uint64_t messages) {
    add_chat(kChat, "Боб", kPeer, 10);
    // The number in the text lets a test search for one particular row, as "№3" does for event 3.
    receive_many(1, messages, kChat, "text", [](std::uint64_t n) { return fmt::format("№{}", n); });
    return start();
  }

  // An optional, so that TearDown can end the override before the member would be destroyed. In
  // this notation the sign is inverted: CET-1 means one hour ahead of UTC, which matches kWinter.
  std::optional<test::ScopedEnv> zone_{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

// Puts rows straight into the backend's state, with no such conversations in the store, to show
// that the readers serve the held rows and do not query again. The peer id is the exception and
// comes back empty.
TEST_F(ConversationListTest, RowReadersServeTheHeldRows) {
  ChatBackend backend;
  struct Row {
    std::int64_t activity_ms;
    std::uint32_t unread;
    std::string preview;
    const char* time;
  };
  // With the clock on 15 December 2026, the first three dates cover the three forms: the same day
  // shows hours and minutes, the same year day and month, another year the full date. All three
  // lie in winter time, so the default offset of local_ms holds. The fourth instant cannot be
  // shown as a date, and the second unread count does not fit a signed 32-bit integer.
  const std::vector<Row> rows = {
      {local_ms(2026, 12, 15, 9, 5), 0, "Привет", "09:05"},
      {local_ms(2026, 3, 3, 18, 30), 3'000'000'000u, "РџСЂРёРІРµС‚", "03.03"},
      {local_ms(2023, 3, 3, 8, 0), 7, "ok", "03.03.2023"},
      {std::numeric_limits<std::int64_t>::max(), 1, "", ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    backend.backend_state().conversation_rows.push_back(
        {event_id(i + 1), fmt::format("Чат {}", i), rows[i].preview, i, rows[i].activity_ms,
         rows[i].unread});
  }
  EXPECT_EQ(backend.conversation_time_at(0), q("09:05"));
  EXPECT_EQ(backend.conversation_time_at(1), q("03.03"));
  EXPECT_EQ(backend.conversation_time_at(2), q("03.03.2023"));
  EXPECT_EQ(backend.conversation_time_at(3), QString()) << "out of the shown range";
  // 3,000,000,000 is clamped to the largest 32-bit value and does not wrap to a negative count.
  EXPECT_EQ(backend.conversation_unread_at(1), 2147483647);
  EXPECT_EQ(backend.conversation_unread_at(2), 7);
  EXPECT_EQ(backend.conversation_preview_at(1), q("Привет")) << "stored misread, shown repaired";
  // A negative index falls back to row 0, whereas index 4, one past the last row, gives an empty
  // string or zero below.
  EXPECT_EQ(backend.conversation_id_at(-5), q(event_id(1).to_string())) << "row 0";
  EXPECT_EQ(backend.conversation_title_at(2), q("Чат 2"));
  EXPECT_EQ(backend.conversation_id_at(4), QString());
  EXPECT_EQ(backend.conversation_unread_at(4), 0);
  EXPECT_EQ(backend.conversation_peer_id_at(0), QString()) << "not in the store";
}

TEST_F(ConversationListTest, PeerAndSearchComeFromTheStore) {
  add_chat(kChat, "Боб", kPeer, 10);
  add_chat(kOtherChat, "Кэрол", kOtherPeer, 11);
  const auto backend = start();
  ASSERT_EQ(backend->conversation_count(), 2);
  // The chat of day 11 sorts before the one of day 10, so row 0 belongs to kOtherPeer.
  EXPECT_EQ(backend->conversation_peer_id_at(0), q(kOtherPeer.to_string()));
  // The query is trimmed and compared without regard to case, so it still finds "Боб". The hidden
  // conversation cannot stay selected, and the selection moves to the one left.
  backend->search_conversations(q("  БОБ "));
  ASSERT_EQ(backend->conversation_count(), 1);
  EXPECT_EQ(backend->conversation_title_at(0), q("Боб"));
  EXPECT_EQ(backend->selected_conversation_id(), q(kChat.to_string()));
  backend->search_conversations(q(""));
  EXPECT_EQ(backend->conversation_count(), 2);
}

TEST_F(ConversationListTest, SelectionRestoresTheSavedPosition) {
  const auto backend = chat_with(600);
  struct Case {
    std::optional<std::string> saved;
    std::uint64_t limit;
    std::int32_t message_count;
    std::optional<std::uint64_t> restored_event;  // the n of event_id(n)
    double offset;
  };
  // Limits are held between 50 and 10000: 30 becomes 50, and 20000 becomes 10000, which loads all
  // 600 rows. With limit 120 the page holds events 481 to 600, so event 590 is found at index 109.
  // Event 3 lies outside the page 551 to 600: no row is restored, but the offset 2 is kept. A bare
  // id, with or without braces, loads 500 rows at offset 0. Fields of the wrong type fall back to
  // their defaults, as does text that is no object.
  const std::vector<Case> cases = {
      {std::nullopt, 50, 50, std::nullopt, 0},
      {"end", 50, 50, std::nullopt, 0},
      {R"({"limit":30})", 50, 50, std::nullopt, 0},
      {R"({"limit":20000})", 10000, 600, std::nullopt, 0},
      {R"({"limit":120,"id":")" + event_id(590).to_string() + R"(","offset":7.5})", 120, 120, 590,
       7.5},
      {R"({"id":")" + event_id(3).to_string() + R"(","limit":50,"offset":2})", 50, 50,
       std::nullopt, 2},
      {R"({"id":"no","limit":-4,"offset":"far"})", 50, 50, std::nullopt, 0},
      {event_id(200).to_string(), 500, 500, 200, 0},
      {"{" + event_id(200).to_string() + "}", 500, 500, 200, 0},
      {"[1,2]", 50, 50, std::nullopt, 0},
      {"сюда", 50, 50, std::nullopt, 0},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.saved.value_or("(absent)"));
    // Nothing removes the metadata between cases, so the absent case has to stay first; later ones
    // overwrite the value before them.
    if (expected.saved) {
      ASSERT_TRUE(store::set_client_metadata(store_, anchor_key(kChat), *expected.saved));
    }
    // Row 0 is already selected, yet choosing it again reads the saved position afresh, which lets
    // one backend serve all the cases.
    backend->select_conversation(0);
    EXPECT_EQ(backend->backend_state().page_limit, expected.limit);
    EXPECT_EQ(backend->message_count(), expected.message_count);
    const std::int32_t index = backend->restore_message_index();
    if (expected.restored_event) {
      ASSERT_GE(index, 0);
      EXPECT_EQ(backend->message_event_id(index), q(event_id(*expected.restored_event).to_string()));
    } else {
      EXPECT_EQ(index, -1) << "the bottom of the list";
    }
    EXPECT_EQ(backend->restore_message_offset(), expected.offset);
  }
}

TEST_F(ConversationListTest, SavingWritesTheCompactFormOrTheEnd) {
  const auto backend = chat_with(60);
  ASSERT_EQ(backend->message_count(), 50);
  // Of 60 messages the page holds events 11 to 60, so row 4 is event 15.
  const std::string row_id = backend->message_event_id(4).toStdString();
  struct Case {
    std::int32_t index;
    bool at_bottom;
    double offset;
    std::string stored;
  };
  // An offset that is not finite is written as 0.0, which keeps the stored text valid JSON. Being
  // at the bottom wins over a valid index, and index 50, one past the last of the 50 rows, also
  // counts as the end.
  const std::vector<Case> cases = {
      {4, false, 12.5, R"({"id":")" + row_id + R"(","limit":50,"offset":12.5})"},
      {4, false, 0, R"({"id":")" + row_id + R"(","limit":50,"offset":0.0})"},
      {4, false, std::numeric_limits<double>::infinity(),
       R"({"id":")" + row_id + R"(","limit":50,"offset":0.0})"},
      {4, false, std::numeric_limits<double>::quiet_NaN(),
       R"({"id":")" + row_id + R"(","limit":50,"offset":0.0})"},
      {4, true, 12.5, "end"},
      {50, false, 3, "end"},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.stored);
    backend->save_message_position(expected.index, expected.at_bottom, expected.offset);
    EXPECT_EQ(stored(store_, anchor_key(kChat)), expected.stored);
    const bool to_row = expected.stored != "end";
    // Saving updates the restore fields at once, without a reload. The offset check needs to_row
    // as well, because the bottom case passes 12.5 too and must still read back 0.
    EXPECT_EQ(backend->restore_message_index(), to_row ? 4 : -1);
    EXPECT_EQ(backend->restore_message_offset(), to_row && expected.offset == 12.5 ? 12.5 : 0);
  }
  // The next run opens where this one left off.
  backend->save_message_position(4, false, 12.5);
  // A second backend over the same store shares no memory with the first, so the position can only
  // come from the metadata.
  const auto later = start();
  later->select_conversation(0);
  EXPECT_EQ(later->restore_message_index(), 4);
  EXPECT_EQ(later->restore_message_offset(), 12.5);
}

class ReadMarkingTest : public ConversationListTest {
 protected:
  // Starts from three received, unread texts, so a mark that goes through shows as a drop from 3.
  void SetUp() override {
    ConversationListTest::SetUp();
    backend_ = chat_with(3);
    ASSERT_EQ(backend_->conversation_unread_at(0), 3);
  }

  // Marks through `event` and tells whether the sidebar was reloaded.
  bool mark(const Uuid& event, bool at_tail = true) {
    // A reload moves the conversation revision, so comparing it before and after tells whether the
    // mark got as far as reloading.
    const std::int32_t revision = backend_->conversation_revision();
    backend_->mark_selected_read_through(q(event.to_string()), at_tail);
    return backend_->conversation_revision() != revision;
  }

  // Reloads first, since the held row could still show an old count while the store has another.
  std::int32_t unread_in_store() {
    backend_->reload_selected_conversation();
    return backend_->conversation_unread_at(0);
  }

  // Members of a derived class are destroyed before those of its base, so the backend goes before
  // the clock and the store handle it was started with.
  std::unique_ptr<ChatBackend> backend_;
};

// Breaks one condition at a time and puts it back before the next, so each refusal has a single
// cause.
TEST_F(ReadMarkingTest, NothingHappensUnlessEveryConditionHolds) {
  EXPECT_FALSE(mark(event_id(3), false)) << "not at the tail";
  EXPECT_FALSE(mark(event_id(2))) << "not the last row";
  // Called directly because mark() takes a parsed id. Its lack of effect shows in the final count.
  backend_->mark_selected_read_through(q("not an id"), true);
  backend_->set_app_visible(false);
  EXPECT_FALSE(mark(event_id(3))) << "window inactive";
  backend_->set_app_visible(true);
  // The filter leaves event 3 as the last row, so the active search alone is what refuses the
  // mark.
  backend_->search_messages(q("№3"), false);
  ASSERT_TRUE(backend_->message_search_active());
  EXPECT_FALSE(mark(event_id(3))) << "search active";
  backend_->clear_message_search();
  // Read back from the store, which shows that none of the attempts wrote a mark, not merely that
  // no reload followed.
  EXPECT_EQ(unread_in_store(), 3);
}

TEST_F(ReadMarkingTest, UnsentRowsAtTheEndLeaveTheMarkOnTheNewestNumberedRow) {
  const Uuid unsent = id("aaaaaaaa-0000-4000-8000-000000000001");
  const std::string text = "ещё не ушло";
  // The received texts are dated one to three seconds after kNow and this one is given a minute,
  // so it lands behind them at index 3.
  ASSERT_TRUE(store::enqueue_pending_plaintext(
      store_, unsent, kChat, "text",
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kNow + 60'000));
  backend_->reload_selected_conversation();
  ASSERT_EQ(backend_->message_count(), 4);
  ASSERT_EQ(backend_->message_event_id(3), q(unsent.to_string()));
  // The unsent row is accepted as the tail, but it has no sequence number to mark. The mark goes
  // to event 3 instead, which brings the count to 0; repeating it changes nothing and so reloads
  // nothing.
  EXPECT_TRUE(mark(unsent)) << "one reload";
  EXPECT_EQ(backend_->conversation_unread_at(0), 0);
  EXPECT_FALSE(mark(unsent)) << "nothing changed the second time";
}

// The counterpart of the test above: with no numbered row before the unsent one there is nothing
// to mark, so not even the sidebar reloads.
TEST_F(ConversationListTest, ARowWithoutSequenceIsNoReadMark) {
  add_chat(kChat, "Боб", kPeer, 10);
  const Uuid unsent = id("aaaaaaaa-0000-4000-8000-000000000001");
  ASSERT_TRUE(store::enqueue_pending_plaintext(store_, unsent, kChat, "text",
                                               std::vector<std::uint8_t>{'h', 'i'}, kNow));
  const auto backend = start();
  ASSERT_EQ(backend->message_count(), 1);
  const std::int32_t revision = backend->conversation_revision();
  backend->mark_selected_read_through(q(unsent.to_string()), true);
  EXPECT_EQ(backend->conversation_revision(), revision);
}

TEST_F(ConversationListTest, RenamingReportsTheStoresAnswer) {
  const auto backend = chat_with(1);
  // Trimming leaves an empty title, which the store refuses. The status joins a fixed prefix to
  // the store's own error text, so rewording that error breaks this expectation.
  backend->rename_selected_conversation(q("   "));
  EXPECT_EQ(backend->status(),
            q("Не удалось переименовать: conversation title must contain 1..=128 bytes"));
  EXPECT_EQ(backend->selected_title(), q("Боб"));
  backend->rename_selected_conversation(q(" Роберт "));
  EXPECT_EQ(backend->status(), q("Имя контакта изменено"));
  EXPECT_EQ(backend->selected_title(), q("Роберт"));
  EXPECT_EQ(backend->conversation_title_at(0), q("Роберт"));
}

TEST_F(ConversationListTest, SavedMessagesAreCreatedOnceAndFoundAgain) {
  add_chat(kChat, "Боб", kPeer, 10);
  const auto backend = start();
  backend->open_saved_messages();
  const auto saved = stored(store_, "saved_messages_conversation_id");
  ASSERT_TRUE(saved);
  const Uuid notes = *Uuid::parse(*saved);
  EXPECT_EQ(backend->selected_conversation_id(), q(notes.to_string()));
  EXPECT_EQ(backend->selected_title(), q("Избранное"));
  EXPECT_EQ(backend->conversation_count(), 2);
  // This device is the sole member, which is why the conversation has no peer id to show.
  EXPECT_EQ(*store::list_conversation_members(store_, notes), std::vector<Uuid>{kDevice});
  EXPECT_EQ(backend->selected_peer_id(), QString());

  backend->select_conversation(1);
  backend->open_saved_messages();
  // The stored id still parses and is reused, so the count stays at two.
  EXPECT_EQ(stored(store_, "saved_messages_conversation_id"), saved) << "reused";
  EXPECT_EQ(backend->conversation_count(), 2);

  // An id that does not parse is replaced by a new conversation. The earlier one stays in the
  // list, so the count rises to three.
  ASSERT_TRUE(store::set_client_metadata(store_, "saved_messages_conversation_id", "испорчено"));
  backend->open_saved_messages();
  const auto replaced = stored(store_, "saved_messages_conversation_id");
  ASSERT_TRUE(replaced && Uuid::parse(*replaced));
  EXPECT_NE(replaced, saved);
  EXPECT_EQ(backend->selected_conversation_id(), q(*replaced));
  EXPECT_EQ(backend->conversation_count(), 3);
}

TEST_F(ConversationListTest, WithoutAStoreOnlyTheRestoreFieldsMove) {
  ChatBackend backend;
  // Drops only the backend's handle. The fixture keeps its own, which the last check uses to see
  // that nothing was written.
  backend.backend_state().store.reset();
  backend.backend_state().selected_conversation = kChat;
  // Saving and restoring go by the row's event id, so index 0 needs a held row with an id to
  // resolve to.
  backend.backend_state().message_rows.push_back({});
  backend.backend_state().message_rows.back().client_event_id = event_id(1);
  backend.save_message_position(0, false, 1.5);
  EXPECT_EQ(backend.restore_message_index(), 0);
  EXPECT_EQ(backend.restore_message_offset(), 1.5);
  backend.open_saved_messages();
  backend.rename_selected_conversation(q("x"));
  // The id set in the state is published by a reload, and without a store none takes place, so the
  // property stays empty.
  EXPECT_EQ(backend.selected_conversation_id(), QString());
  EXPECT_EQ(stored(store_, "saved_messages_conversation_id"), std::nullopt);
}

}  // namespace
}  // namespace zb::bridge
