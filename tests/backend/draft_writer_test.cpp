// The draft writer: what is pending, what reaches the database, and the passes that a write
// blocked in the database or failing shapes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "backend/conversations/conversation_drafts.hpp"
#include "backend/conversations/draft_writer.hpp"
#include "support/temp_dir.hpp"
#include "zb/store/client_metadata.hpp"

namespace zb::backend {
namespace {

using namespace std::chrono_literals;

// A database double whose writes can be held inside the write, or fail, and which records
// every write it was asked for in order.
class ScriptedWrites {
 public:
  // The closure captures `this`, so the double has to outlive the writer that holds it. The tests
  // declare the double first, and the writer is then destroyed before it.
  DraftWriter::Write write() {
    return [this](std::string_view key, std::string_view value) -> Status {
      std::unique_lock lock(mutex_);
      // Recorded before the wait below, so await_started sees a write that is still held, and
      // started() lists failed writes too.
      started_.emplace_back(key, value);
      changed_.notify_all();
      // Waiting gives up the mutex, so a test can change the flags while a write is blocked here.
      // failing_ is read only after the wait.
      changed_.wait(lock, [this] { return !held_; });
      if (failing_) return fail("database is locked");
      stored_[std::string(key)] = std::string(value);
      return {};
    };
  }

  void hold() { set([this] { held_ = true; }); }
  void release() { set([this] { held_ = false; }); }
  void set_failing(bool failing) { set([&] { failing_ = failing; }); }

  // Waits until `count` writes have started.
  bool await_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return started_.size() >= count; });
  }
  std::vector<std::pair<std::string, std::string>> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::optional<std::string> stored(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = stored_.find(key);
    return found == stored_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  // Writes and await_started wait on one condition variable, hence notify_all: waking a single
  // thread could pick the wrong waiter.
  template <class F>
  void set(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool failing_ = false;
  std::vector<std::pair<std::string, std::string>> started_;
  std::map<std::string, std::string> stored_;
};

constexpr std::string_view kDraftConversation = "0f8f7c3e-2b1a-4c5d-9e6f-112233445566";

// Polls a state that the writer changes on its own thread. The condition is tried at least once,
// and false means it still failed after five seconds.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The fixed part has 24 characters and the number is padded to 12, so 36 characters and the
// terminating null fill the buffer: 7 gives 00000000-0000-4000-8000-000000000007.
std::string conversation_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

TEST(DraftWriter, DraftSavedDuringItsOwnWriteStaysPendingForTheNextPass) {
  ScriptedWrites database;
  DraftWriter writer(database.write());
  database.hold();
  ASSERT_TRUE(writer.queue_draft_write(std::string(kDraftConversation), "\"old\""));
  // The first write must have begun with the old text before the new one is queued. Otherwise the
  // new text could replace the old before a pass takes it, and only one write would be recorded.
  ASSERT_TRUE(database.await_started(1));
  ASSERT_TRUE(writer.queue_draft_write(std::string(kDraftConversation), "\"new\""));
  EXPECT_EQ(writer.pending_draft_value(kDraftConversation), "\"new\"");
  database.release();

  const std::string key = draft_key(kDraftConversation);
  ASSERT_TRUE(eventually([&] { return !writer.pending_draft_value(kDraftConversation); }));
  EXPECT_EQ(database.stored(key), "\"new\"");
  const std::vector<std::pair<std::string, std::string>> expected = {{key, "\"old\""},
                                                                     {key, "\"new\""}};
  EXPECT_EQ(database.started(), expected);
}

TEST(DraftWriter, BurstOfSavesCoalescesIntoFewPassesEndingWithTheLastText) {
  ScriptedWrites database;
  DraftWriter writer(database.write());
  database.hold();
  // Another conversation occupies the first pass, so none of the burst is written until the
  // release. Each save replaces the one before it under the same key.
  ASSERT_TRUE(writer.queue_draft_write(conversation_id(1), "0"));
  ASSERT_TRUE(database.await_started(1));
  for (int n = 1; n <= 100; ++n) {
    ASSERT_TRUE(writer.queue_draft_write(std::string(kDraftConversation), std::to_string(n)));
  }
  database.release();

  ASSERT_TRUE(eventually([&] { return !writer.pending_draft_value(kDraftConversation); }));
  EXPECT_EQ(database.stored(draft_key(kDraftConversation)), "100");
  // One pass was running while the burst came; the single wake-up it left drives one more.
  EXPECT_EQ(database.started().size(), 2u);
}

TEST(DraftWriter, RefusesTheTwoHundredAndFirstConversationWhileWritesFail) {
  ScriptedWrites database;
  // Set before the writer exists: one successful write would free a place and could let
  // conversation 200 in.
  database.set_failing(true);
  DraftWriter writer(database.write());
  for (int n = 0; n < 200; ++n) ASSERT_TRUE(writer.queue_draft_write(conversation_id(n), "{}"));
  EXPECT_FALSE(writer.queue_draft_write(conversation_id(200), "{}"));
  // Conversation 7 already has a pending draft, so replacing its value needs no new place.
  EXPECT_TRUE(writer.queue_draft_write(conversation_id(7), "[1]"));
  ASSERT_TRUE(eventually([&] { return writer.save_failed(); }));
  EXPECT_EQ(writer.pending_draft_value(conversation_id(7)), "[1]");
  EXPECT_FALSE(writer.pending_draft_value(conversation_id(200)));

  // A failed draft is tried again only at the next wake-up; once a pass empties the map the
  // flag clears.
  database.set_failing(false);
  // The wake-up comes from a conversation that already has a place, since a new one could be
  // refused while the map is full.
  ASSERT_TRUE(writer.queue_draft_write(conversation_id(0), "{}"));
  ASSERT_TRUE(eventually([&] { return !writer.save_failed(); }));
  for (int n = 0; n < 200; ++n) EXPECT_FALSE(writer.pending_draft_value(conversation_id(n))) << n;
  EXPECT_EQ(database.stored(draft_key(conversation_id(7))), "[1]");
}

TEST(DraftWriter, DraftSavedJustBeforeShutdownReachesTheDatabase) {
  test::TempDir folder;
  auto store = store::open_local_store(folder.path() / "client.sqlite3");
  ASSERT_TRUE(store);
  {
    // The writer is destroyed at the end of this block, and the database is read right after it
    // without polling, so the draft must be stored by the time the destructor returns.
    auto writer = spawn_draft_writer(*store);
    ASSERT_TRUE(
        writer->queue_draft_write(std::string(kDraftConversation), "{\"text\":\"до свидания\"}"));
  }
  const auto stored = store::get_client_metadata(*store, draft_key(kDraftConversation));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "{\"text\":\"до свидания\"}");
}

// Members are destroyed in reverse order: the writer goes first, then the store it was given, then
// the folder with the database file. A fatal failure in SetUp keeps GoogleTest from running the
// test body, so the tests use store_ and writer_ unchecked.
class ConversationDrafts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local_store(folder_.path() / "client.sqlite3");
    ASSERT_TRUE(opened);
    store_ = *opened;
    writer_ = spawn_draft_writer(*store_);
  }
  // Waits until the writer holds nothing for `id`, then reads what a new start would.
  std::string stored(std::string_view id) {
    EXPECT_TRUE(eventually([&] { return !writer_->pending_draft_value(id); }));
    return load_conversation_draft(nullptr, store_, id);
  }

  test::TempDir folder_;
  std::optional<store::LocalStore> store_;
  std::unique_ptr<DraftWriter> writer_;
};

TEST_F(ConversationDrafts, AcceptsAnyJsonValueUpToSixtyFourKibibytes) {
  // The two quotes count towards the limit, so this value is exactly kMaxDraftBytes long; the
  // second case has one more x and is one byte too long.
  const std::string quoted_limit = "\"" + std::string(kMaxDraftBytes - 2, 'x') + "\"";
  struct Case {
    std::string id;
    std::string value;
    DraftSave expected;
  };
  const std::vector<Case> cases = {
      {std::string(kDraftConversation), quoted_limit, DraftSave::queued},
      {std::string(kDraftConversation), "\"" + std::string(kMaxDraftBytes - 1, 'x') + "\"",
       DraftSave::invalid},
      {std::string(kDraftConversation), "5", DraftSave::queued},
      {std::string(kDraftConversation), "[]", DraftSave::queued},
      {std::string(kDraftConversation), "{\"text\":", DraftSave::invalid},
      {std::string(kDraftConversation), "", DraftSave::invalid},
      {"not-a-conversation", "{}", DraftSave::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.value.substr(0, 20));
    EXPECT_EQ(save_conversation_draft(writer_.get(), c.id, c.value), c.expected);
  }
  // The refused cases leave the draft alone, so the last accepted value remains.
  EXPECT_EQ(stored(kDraftConversation), "[]");
  EXPECT_EQ(load_conversation_draft(writer_.get(), store_, "not-a-conversation"), "{}");
}

TEST_F(ConversationDrafts, KeepsTheIdentifierAsSpelled) {
  // The same identifier as kDraftConversation in capitals. The two spellings are separate keys, so
  // the lower-case one still reads as the empty draft.
  const std::string upper = "0F8F7C3E-2B1A-4C5D-9E6F-112233445566";
  ASSERT_EQ(save_conversation_draft(writer_.get(), upper, "{\"text\":\"A\"}"), DraftSave::queued);
  EXPECT_EQ(stored(upper), "{\"text\":\"A\"}");
  EXPECT_EQ(load_conversation_draft(writer_.get(), store_, kDraftConversation), "{}");
}

TEST_F(ConversationDrafts, PendingDraftIsReadBeforeTheStoredOne) {
  ASSERT_TRUE(store::set_client_metadata(*store_, draft_key(kDraftConversation), "\"stored\""));
  ScriptedWrites held;
  held.hold();
  DraftWriter writer(held.write());
  ASSERT_TRUE(writer.queue_draft_write(std::string(kDraftConversation), "\"pending\""));
  EXPECT_EQ(load_conversation_draft(&writer, store_, kDraftConversation), "\"pending\"");
  EXPECT_EQ(load_conversation_draft(nullptr, store_, kDraftConversation), "\"stored\"");
  // Has to come before the writer is destroyed at the end of the test: nothing would clear held_
  // after that.
  held.release();
}

TEST(ConversationDraftsWithoutDatabase, AreRefusedAndReadAsUnreadable) {
  EXPECT_EQ(save_conversation_draft(nullptr, kDraftConversation, "{}"), DraftSave::refused);
  EXPECT_EQ(load_conversation_draft(nullptr, std::nullopt, kDraftConversation), "null");
  // A malformed identifier gives the empty draft even without a database; the null above is the
  // answer for a well-formed one.
  EXPECT_EQ(load_conversation_draft(nullptr, std::nullopt, "x"), "{}");
}

}  // namespace
}  // namespace zb::backend
