/*
 * Tests what is kept in the credential store: the session record, the pickle key, and the steps
 * that store the outcome of an activation. The tests work on an in-memory store that can be told
 * to fail when an entry is opened, read or written, and compare each failure with its fixed text.
 * Seeded random sources make generated keys predictable, so a test can tell a key that was read
 * back from one newly made. A slowed-down store and a barrier push several threads into the first
 * creation of the key at once.
 */
#include "zb/net/credential_store.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <barrier>
#include <chrono>
#include <thread>

#include "support/memory_credential_store.hpp"
#include "zb/base/random.hpp"

namespace zb::net {
namespace {

using test::MemoryCredentialStore;

TEST(StoredSession, LoadsWhatWasSavedAndReportsEachFailureWithItsText) {
  struct Case {
    std::string name;
    // Puts the store into the state the case needs before the session is loaded.
    std::function<void(MemoryCredentialStore&)> arrange;
    std::string expected_error;  // empty: loads
    wire::StoredSession expected;
  };
  const wire::StoredSession saved{1, "access", "refresh", "2030-01-01T00:00:00Z", std::nullopt};
  // An entry that cannot be read gives the same text as a missing one, while an entry that cannot
  // be opened has its own. A value that is not a session record is no error: its whole text
  // becomes the access token of a record with version 0.
  const std::vector<Case> cases = {
      {"saved session", [&](auto& store) { ASSERT_TRUE(save_stored_session(store, saved)); }, "",
       saved},
      {"no entry", [](auto&) {}, std::string(kSessionNotFound), {}},
      {"entry cannot be opened",
       [](auto& store) { store.fail_open(kSessionAccount); },
       std::string(kSessionStoreUnavailable),
       {}},
      {"value cannot be read",
       [&](auto& store) {
         // A good session is saved first, so the failure comes from reading and not from an absent
         // value.
         ASSERT_TRUE(save_stored_session(store, saved));
         store.fail_read(kSessionAccount);
       },
       std::string(kSessionNotFound),
       {}},
      {"a value that is not a session record",
       [](auto& store) { store.set_value(kSessionAccount, "legacy-token-text"); }, "",
       wire::StoredSession{0, "legacy-token-text", "", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    c.arrange(store);
    const auto loaded = load_stored_session(store);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, c.expected);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(), c.expected_error);
    }
  }
}

TEST(StoredSession, SavingWritesCompactJsonOrNamesTheFailure) {
  const wire::StoredSession session{1, "a", "", std::nullopt, std::nullopt};
  MemoryCredentialStore store;
  ASSERT_TRUE(save_stored_session(store, session));
  // Absent expiry times are written as null and not left out, and the text has no blanks.
  EXPECT_EQ(
      store.value(kSessionAccount),
      R"({"version":1,"access_token":"a","refresh_token":"","access_expires_at":null,"refresh_expires_at":null})");

  MemoryCredentialStore closed;
  closed.fail_open(kSessionAccount);
  EXPECT_EQ(save_stored_session(closed, session).error().to_string(), kSessionStoreUnavailable);

  MemoryCredentialStore read_only;
  read_only.set_value(kSessionAccount, "before");
  read_only.fail_write(kSessionAccount);
  EXPECT_EQ(save_stored_session(read_only, session).error().to_string(), kSessionNotSaved);
  // A refused write must leave the earlier session usable.
  EXPECT_EQ(read_only.value(kSessionAccount), "before");
}

// A session whose compact JSON is exactly `units` UTF-16 code units long; the access token ends
// in characters past U+FFFF, which take two units (and four bytes) each.
wire::StoredSession session_of_units(std::size_t units) {
  // The length asked for must be at least the frame plus 200 units; below that the unsigned
  // subtraction further down would wrap to a huge count.
  wire::StoredSession session{1, "", "", std::nullopt, std::nullopt};
  // The length of the JSON around an empty token. It is plain ASCII, so here bytes and units are
  // the same number.
  const std::size_t frame = wire::write_stored_session(session).size();
  const std::size_t pairs = 100;  // "😀" is two units
  // The filler takes what the frame and the 200 units of the pairs leave over; each "a" is one
  // unit and one byte.
  session.access_token = std::string(units - frame - 2 * pairs, 'a');
  for (std::size_t i = 0; i < pairs; ++i) session.access_token += "😀";
  return session;
}

TEST(StoredSession, ATextOverTheEntryLimitIsRefusedBeforeTheStoreIsCalled) {
  // The last length that fits and the first that does not.
  for (const std::size_t units : {kMaxEntryTextUnits, kMaxEntryTextUnits + 1}) {
    SCOPED_TRACE(units);
    MemoryCredentialStore store;
    store.set_value(kSessionAccount, "before");
    const wire::StoredSession session = session_of_units(units);
    // The hundred pairs take 400 bytes for 200 units, hence 200 bytes more than units. A limit
    // counted in bytes would therefore refuse the first round, which has to be saved.
    ASSERT_EQ(wire::write_stored_session(session).size(), units + 200) << "bytes are not units";
    const auto saved = save_stored_session(store, session);
    if (units <= kMaxEntryTextUnits) {
      ASSERT_TRUE(saved) << saved.error().to_string();
      EXPECT_EQ(load_stored_session(store), session);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().to_string(), kSessionNotSaved);
      EXPECT_EQ(store.value(kSessionAccount), "before");
      // The refusal must come from the length check itself, not from a store that was asked and
      // declined.
      EXPECT_EQ(store.writes(kSessionAccount), 0);
    }
  }
}

std::string hex_of(const PickleKey& key) {
  // sodium_bin2hex also writes a terminating zero: a key of 32 bytes needs 64 digits and one byte
  // more. The zero is dropped again below.
  std::string hex(2 * key.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  return hex;
}

TEST(PickleKey, IsMadeOnceAndThenReadBack) {
  MemoryCredentialStore store;
  SeededRandom random(7);
  const auto made = load_or_create_pickle_key(store, random);
  ASSERT_TRUE(made) << made.error().to_string();
  PickleKey expected{};
  // A second generator with the same seed repeats the first draw, which gives the expected key
  // without looking at the result.
  SeededRandom same_seed(7);
  same_seed.fill(expected);
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(store.value(kPickleKeyAccount), hex_of(expected));

  // Another seed would give another key, so equality below shows that the stored one was read.
  SeededRandom other(8);
  const auto again = load_or_create_pickle_key(store, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
}

TEST(PickleKey, AValueThatCannotBeUsedIsAnErrorAndStaysInPlace) {
  const PickleKey key = [] {
    PickleKey k{};
    // Runs from 0xA0 to 0xBF, so each byte has a letter among its hex digits and the upper-case
    // text really differs from the lower-case one.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
  }();
  struct Case {
    std::string name;
    // None means that the entry does not exist before the call, which is also the state in which a
    // new key would be made.
    std::optional<std::string> stored;
    std::function<void(MemoryCredentialStore&)> arrange;
    std::string expected_error;  // empty: the key above is read
  };
  const std::string hex = hex_of(key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An odd number of digits or a character that is not a digit counts as corrupt; an even number
  // of good digits that does not make a whole key counts as a wrong length. So 63 and 65 digits
  // fall in the first group, 62 and 66 in the second, as does the empty text with its zero digits.
  const std::vector<Case> cases = {
      {"lower-case hex", hex, {}, ""},
      {"upper-case hex", upper, {}, ""},
      {"63 digits", hex.substr(1), {}, std::string(kPickleKeyCorrupt)},
      {"65 digits", hex + "0", {}, std::string(kPickleKeyCorrupt)},
      {"not hexadecimal", std::string(64, 'z'), {}, std::string(kPickleKeyCorrupt)},
      {"a blank inside", hex.substr(0, 62) + " 0", {}, std::string(kPickleKeyCorrupt)},
      {"62 digits", hex.substr(2), {}, std::string(kPickleKeyWrongLength)},
      {"66 digits", hex + "00", {}, std::string(kPickleKeyWrongLength)},
      {"empty value", "", {}, std::string(kPickleKeyWrongLength)},
      {"unreadable entry", hex, [](auto& store) { store.fail_read(kPickleKeyAccount); },
       std::string(kPickleKeyUnreadable)},
      {"no storage access", std::nullopt,
       [](auto& store) {
         store.fail_read(kPickleKeyAccount, CredentialFailure::no_storage_access);
       },
       std::string(kPickleKeyUnreadable)},
      {"value that is not a text", std::nullopt,
       [](auto& store) { store.fail_read(kPickleKeyAccount, CredentialFailure::bad_encoding); },
       std::string(kPickleKeyUnreadable)},
      {"entry cannot be opened", std::nullopt,
       [](auto& store) { store.fail_open(kPickleKeyAccount); },
       std::string(kPickleKeyStoreUnavailable)},
      {"new key cannot be written", std::nullopt,
       [](auto& store) { store.fail_write(kPickleKeyAccount); }, std::string(kPickleKeyNotSaved)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    if (c.stored) store.set_value(kPickleKeyAccount, *c.stored);
    // Cases that need no failure leave this function empty, and calling an empty std::function
    // would throw.
    if (c.arrange) c.arrange(store);
    SeededRandom random(1);
    const auto loaded = load_or_create_pickle_key(store, random);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, key);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(), c.expected_error);
      // Where nothing was stored, this also shows that the failed call left no entry behind.
      EXPECT_EQ(store.value(kPickleKeyAccount), c.stored) << "the stored value is never replaced";
    }
  }
}

TEST(PickleKey, ARefusedWriteGivesNoKeyAndTheNextCallMakesAnother) {
  MemoryCredentialStore store;
  store.fail_write(kPickleKeyAccount);
  SeededRandom random(3);
  const auto refused = load_or_create_pickle_key(store, random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kPickleKeyNotSaved);
  EXPECT_EQ(store.value(kPickleKeyAccount), std::nullopt);

  // Works out the key that was refused by repeating the first draw of seed 3.
  PickleKey refused_key{};
  SeededRandom same_seed(3);
  same_seed.fill(refused_key);
  // Lifts the refusal, so the next call can store its key.
  store.fail_write(kPickleKeyAccount, false);
  // Uses the same generator again, which has moved on, so a new key comes from its second draw.
  // Handing out the refused key would mean that it had been kept somewhere after the failed write.
  const auto made = load_or_create_pickle_key(store, random);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_NE(*made, refused_key) << "the refused key is never handed out later";
  EXPECT_EQ(store.value(kPickleKeyAccount), hex_of(*made));
}

// Reads of an empty entry take a while, so that every first caller finds it empty unless the
// calls are serialized.
class SlowFirstReads final : public CredentialStore {
 public:
  // Wraps the entry of the inner store, so that just reading is slowed; a failure to open is
  // passed on as it is.
  Result<std::unique_ptr<CredentialEntry>> open(std::string_view account) override {
    auto inner = store.open(account);
    if (!inner) return inner;
    return std::make_unique<Entry>(std::move(*inner));
  }
  // Public, so that a test can look at the value and the count of writes without going through the
  // delay.
  MemoryCredentialStore store;

 private:
  class Entry final : public CredentialEntry {
   public:
    explicit Entry(std::unique_ptr<CredentialEntry> inner) : inner_(std::move(inner)) {}
    Result<std::optional<std::string>> read() override {
      auto value = inner_->read();
      // The read itself must have succeeded and found nothing. The 20 ms widen the gap between
      // finding no key and writing one, which is where unserialized callers would overtake each
      // other.
      if (value && !*value) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return value;
    }
    Status write(std::string_view value) override { return inner_->write(value); }

   private:
    std::unique_ptr<CredentialEntry> inner_;
  };
};

TEST(PickleKey, ConcurrentFirstCallsAllReceiveTheKeyTheStoreHolds) {
  constexpr int kThreads = 8;
  SlowFirstReads store;
  // Each slot starts as an error, so a thread that never stored its result would be reported as
  // "not run".
  std::vector<Result<PickleKey>> keys(kThreads, fail("not run"));
  // Holds the threads until all eight are ready, so that their calls begin together.
  std::barrier start(kThreads);
  {
    // The threads are joined at the end of this block, which makes it correct to read the keys
    // after it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        SeededRandom random(100 + i);  // every thread would make a key of its own
        start.arrive_and_wait();
        // Each thread assigns to its own element and the vector is not resized meanwhile, so no
        // lock is needed.
        keys[i] = load_or_create_pickle_key(store, random);
      });
    }
  }
  const auto stored = store.store.value(kPickleKeyAccount);
  ASSERT_TRUE(stored);
  for (const auto& key : keys) {
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(hex_of(*key), *stored);
  }
  // A single write shows that one caller made the key and the other seven read it; equal keys
  // alone would not rule out repeated writes.
  EXPECT_EQ(store.store.writes(kPickleKeyAccount), 1);
}

// The order matters: a session that cannot be stored ends the work, so no account row is written
// for a device without a session. A missing database or a refused row comes later and leaves the
// session in place.
TEST(PersistActivation, StoresTheSessionThenTheAccountAndWarnsAtTheFirstFailure) {
  const wire::ActivateResponse reply{*Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                     *Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa"),
                                     "fresh-token"};
  struct Case {
    std::string name;
    bool session_write_fails;
    std::optional<std::filesystem::path> db_path;
    bool account_write_fails;
    std::optional<std::string> warning;
    bool session_stored;
    // Tells whether the writer was called, not whether it succeeded; it is true for the refused
    // row as well.
    bool account_written;
  };
  const std::vector<Case> cases = {
      {"everything stored", false, "/data/client.sqlite3", false, std::nullopt, true, true},
      {"session not stored", true, "/data/client.sqlite3", false,
       std::string(kActivationSessionNotSaved), false, false},
      {"no database", false, std::nullopt, false, std::string(kActivationNoDatabase), true, false},
      {"account row refused", false, "/data/client.sqlite3", true,
       std::string(kActivationProfileNotSaved), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    if (c.session_write_fails) store.fail_write(kSessionAccount);
    bool written = false;
    const LocalAccountWriter writer = [&](const std::filesystem::path& path, const Uuid& user,
                                          const Uuid& device, std::string_view name) -> Status {
      written = true;
      // Reading the path is valid here because the writer must not be called when the case has
      // none.
      EXPECT_EQ(path, *c.db_path);
      EXPECT_EQ(user, reply.user_id);
      EXPECT_EQ(device, reply.device_id);
      EXPECT_EQ(name, " Имя ");
      if (c.account_write_fails) return fail("display name must contain 1..=96 bytes");
      return {};
    };
    EXPECT_EQ(persist_activation(store, c.db_path, reply, " Имя ", writer), c.warning);
    EXPECT_EQ(written, c.account_written);
    const auto session = load_stored_session(store);
    // Ends the test on a mismatch, which comes before the record is read.
    ASSERT_EQ(session.has_value(), c.session_stored);
    if (session) {
      EXPECT_EQ(*session, (wire::StoredSession{1, "fresh-token", "", std::nullopt, std::nullopt}));
    }
  }
}

}  // namespace
}  // namespace zb::net
