// The small single-row operations: client metadata, the local account, the raw crypto
// snapshot row and voice transcripts.

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/voice_transcripts.hpp"

namespace zb::store::testing {
namespace {

// The tests write through the store's own functions and read back through them. In places they go
// past them with raw SQL on the same file, to see what a row holds or to plant a value of another
// form. SetUp opens one store for the test to use, and the display name cases inherit it. A second
// store, whose path cannot be opened, shows the order of checks: if it gives the same error as the
// good store, the check ran before the database was touched. The two ids differ, so a mix-up of
// user and device would show.
const Uuid kUser = Uuid::parse("11111111-2222-4333-8444-555555555555").value();
const Uuid kDevice = Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();

class StoreClientState : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
  }
  // A store whose file cannot be opened: anything that reaches the database fails.
  LocalStore unopenable() const { return LocalStore{folder_ / "missing" / "client.sqlite3"}; }

  LocalStore store_;
};

TEST_F(StoreClientState, MetadataKeepsOneValuePerKey) {
  EXPECT_EQ(get_client_metadata(store_, "ui_theme").value(), std::nullopt);
  // An empty value is stored as a row of its own, so the read gives "" and not nullopt. A caller
  // can tell "stored as empty" from "never stored".
  ASSERT_TRUE(set_client_metadata(store_, "ui_theme", "").has_value());
  EXPECT_EQ(get_client_metadata(store_, "ui_theme").value(), "");
  ASSERT_TRUE(set_client_metadata(store_, "ui_theme", "dark").has_value());
  EXPECT_EQ(get_client_metadata(store_, "ui_theme").value(), "dark");
  ASSERT_TRUE(set_client_metadata(store_, "", "empty key").has_value());
  EXPECT_EQ(get_client_metadata(store_, "").value(), "empty key");
  // Two writes to ui_theme and one to the empty key leave two rows. A write that added a row
  // instead of replacing it would make the count 3.
  EXPECT_EQ(query(db_path(), "SELECT count(*) FROM client_metadata WHERE key IN ('ui_theme', '')"),
            (Rows{{"2"}}));
}

TEST_F(StoreClientState, RemovingAKeyDropsOnlyItsRow) {
  ASSERT_TRUE(set_client_metadata(store_, "marker", "one").has_value());
  ASSERT_TRUE(set_client_metadata(store_, "ui_theme", "dark").has_value());
  ASSERT_TRUE(remove_client_metadata(store_, "marker").has_value());
  EXPECT_EQ(get_client_metadata(store_, "marker").value(), std::nullopt);
  EXPECT_EQ(get_client_metadata(store_, "ui_theme").value(), "dark");
  // Removing a key that has no row succeeds, so a caller need not look it up first.
  EXPECT_TRUE(remove_client_metadata(store_, "never stored").has_value());
}

TEST_F(StoreClientState, MetadataFailsWhenTheDatabaseCannotBeOpened) {
  const LocalStore store = unopenable();
  // A failed open has to come back as an error. As nullopt it would look like a key that was never
  // stored.
  EXPECT_EQ(get_client_metadata(store, "k").error().contexts(),
            std::vector<std::string>{"open client SQLite " + store.path.string()});
}

TEST_F(StoreClientState, PreferencesAreYesOnlyForOneOrTrueAndWhenNothingCanBeRead) {
  const struct {
    std::string_view stored;
    bool expected;
  } cases[] = {{"1", true},    {"true", true},   {"TRUE", true},   {"True", true},
               {"tRuE", true}, {" true", false}, {"true ", false}, {"false", false},
               {"0", false},   {"on", false},    {"yes", false},   {"", false},
               {"11", false},  {"truee", false}, {"ТRUE", false}};  // a Cyrillic "Т"
  // The whole stored value is compared, with only ASCII case ignored and no trimming: "tRuE" is a
  // yes, while " true", "truee" and "11" are not. The last case looks like TRUE but starts with
  // another letter, so it is a no.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(set_client_metadata(store_, "notifications_enabled", c.stored));
    EXPECT_EQ(load_bool_preference(store_, "notifications_enabled"), c.expected);
  }
  // With no row, no store or a store that fails to open, the answer is yes. A preference is
  // therefore off only when some other value was stored and could be read.
  EXPECT_TRUE(load_bool_preference(store_, "never_stored"));
  EXPECT_TRUE(load_bool_preference(std::nullopt, "notifications_enabled"));
  EXPECT_TRUE(load_bool_preference(unopenable(), "notifications_enabled"));
}

TEST_F(StoreClientState, AccountRoundTripKeepsTheNameAsGiven) {
  EXPECT_EQ(load_local_account(store_).value(), std::nullopt);
  // The blanks around the name must come back too: the name is checked, not trimmed, on its way
  // in.
  const LocalAccount account{kUser, kDevice, "  Анна  "};
  ASSERT_TRUE(save_local_account(store_, account).has_value());
  EXPECT_EQ(load_local_account(store_).value(), account);
  EXPECT_EQ(query(db_path(), "SELECT singleton, user_id, device_id FROM local_account"),
            (Rows{{"1", kUser.to_string(), kDevice.to_string()}}));
  // The ids are swapped as well, so all three fields change. The second save must overwrite the
  // single row rather than fail on it or add another.
  const LocalAccount renamed{kDevice, kUser, "Bob"};
  ASSERT_TRUE(save_local_account(store_, renamed).has_value());
  EXPECT_EQ(load_local_account(store_).value(), renamed);
}

struct DisplayNameCase {
  const char* name;
  std::string display_name;
  const char* error;  // nullptr when the name is kept
};

// The count is of repeats, not of bytes: "ж" takes two bytes in UTF-8, so 48 repeats make 96
// bytes.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// GoogleTest finds this by its name and argument type. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const DisplayNameCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreDisplayNames : public StoreClientState,
                          public ::testing::WithParamInterface<DisplayNameCase> {};

TEST_P(StoreDisplayNames, AreCheckedBeforeTheDatabaseIsOpened) {
  const auto& c = GetParam();
  // An account is saved first, so that a refused name can be seen to leave the earlier row as it
  // was.
  const LocalAccount before{kUser, kDevice, "before"};
  ASSERT_TRUE(save_local_account(store_, before).has_value());
  const auto saved = save_local_account(store_, LocalAccount{kUser, kDevice, c.display_name});
  if (c.error == nullptr) {
    EXPECT_TRUE(saved.has_value()) << error_text(saved);
    EXPECT_EQ(load_local_account(store_).value()->display_name, c.display_name);
  } else {
    EXPECT_EQ(error_text(saved), c.error);
    EXPECT_EQ(load_local_account(store_).value(), before);
    // The check comes first: a store that cannot be opened gives the same error.
    EXPECT_EQ(
        error_text(save_local_account(unopenable(), LocalAccount{kUser, kDevice, c.display_name})),
        c.error);
  }
}

// The limit counts bytes: 48 times "ж" is 96 and passes, and one "!" more makes 97 and fails,
// though that is only 49 characters. A name made only of Unicode white space counts as empty, but
// U+200B is not white space and is kept. Malformed UTF-8 has its own message: the bytes C0 A0
// would decode loosely to a space, yet they are refused as invalid and not as blank.
INSTANTIATE_TEST_SUITE_P(
    Names, StoreDisplayNames,
    ::testing::Values(
        DisplayNameCase{"ninety_six_bytes", std::string(96, 'n'), nullptr},
        DisplayNameCase{"ninety_six_bytes_cyrillic", repeat("ж", 48), nullptr},
        DisplayNameCase{"ninety_seven_bytes_cyrillic", repeat("ж", 48) + "!",
                        "display name must contain 1..=96 bytes"},
        DisplayNameCase{"one_byte", "x", nullptr},
        DisplayNameCase{"ninety_seven_bytes", std::string(97, 'n'),
                        "display name must contain 1..=96 bytes"},
        DisplayNameCase{"empty", "", "display name must contain 1..=96 bytes"},
        DisplayNameCase{"three_blanks", "   ", "display name must contain 1..=96 bytes"},
        DisplayNameCase{"unicode_white_space", "\t\u3000\u00a0\u2029",
                        "display name must contain 1..=96 bytes"},
        DisplayNameCase{"zero_width_space_is_no_white_space", "\u200b", nullptr},
        DisplayNameCase{"broken_utf8", "\xc3", "display name must be valid UTF-8"},
        DisplayNameCase{"overlong_utf8_blank", "\xc0\xa0", "display name must be valid UTF-8"},
        DisplayNameCase{"surrogate", "\xed\xa0\x80", "display name must be valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreClientState, StoredIdsInOtherTextFormsAreReadBack) {
  // Raw SQL plants a braced id and one in capitals. Both must parse to the same values as the
  // plain lower-case forms.
  execute(db_path(),
          "INSERT INTO local_account VALUES (1, '{11111111-2222-4333-8444-555555555555}', "
          "'AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 'n')");
  EXPECT_EQ(load_local_account(store_).value(), (LocalAccount{kUser, kDevice, "n"}));
  // The index in the message counts from 0, so a bad device_id is reported as column 1.
  execute(db_path(), "UPDATE local_account SET device_id = 'not a uuid'");
  EXPECT_NE(error_text(load_local_account(store_)).find("invalid UUID text at column index 1"),
            std::string::npos);
  // A blob stays a blob even in a text column, so the storage class is refused before its bytes
  // are parsed as an id.
  execute(db_path(), "UPDATE local_account SET device_id = x'07'");
  EXPECT_EQ(error_text(load_local_account(store_)),
            "invalid column type blob at index 1, expected text");
}

TEST_F(StoreClientState, CryptoSnapshotRowKeepsItsBytesUnchecked) {
  // Both the load and the save take the lock as an argument, so it is acquired once, ahead of
  // them, and held to the end of the test.
  const auto lock = CryptoStateLock::acquire().value();
  EXPECT_EQ(load_crypto_snapshot(store_, lock).value(), std::nullopt);
  EXPECT_EQ(error_text(save_crypto_snapshot(store_, lock, Bytes{})),
            "encrypted crypto snapshot cannot be empty");
  // The same error from a store that cannot be opened shows that emptiness is checked first.
  EXPECT_EQ(error_text(save_crypto_snapshot(unopenable(), lock, Bytes{})),
            "encrypted crypto snapshot cannot be empty");
  // One zero byte is a valid snapshot: only the length is checked, and the content is stored as it
  // is.
  ASSERT_TRUE(save_crypto_snapshot(store_, lock, Bytes{0x00}).has_value());
  EXPECT_EQ(load_crypto_snapshot(store_, lock).value(), Bytes{0x00});
  ASSERT_TRUE(save_crypto_snapshot(store_, lock, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(load_crypto_snapshot(store_, lock).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(query(db_path(), "SELECT count(*), typeof(encrypted_snapshot) FROM crypto_state"),
            (Rows{{"1", "blob"}}));
  // Text put in the column from outside is reported as a type error, not handed back as bytes.
  execute(db_path(), "UPDATE crypto_state SET encrypted_snapshot = 'text'");
  EXPECT_EQ(error_text(load_crypto_snapshot(store_, lock)),
            "invalid column type text at index 0, expected blob");
}

TEST_F(StoreClientState, TranscriptIsReplacedInPlace) {
  const Uuid event = Uuid::parse("0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e").value();
  EXPECT_EQ(load_voice_transcript(store_, event).value(), std::nullopt);
  ASSERT_TRUE(save_voice_transcript(store_, event, "first", 10).has_value());
  // An empty transcript is a result in its own right and replaces "first". It reads back as "",
  // which differs from the nullopt of an event with no transcript.
  ASSERT_TRUE(save_voice_transcript(store_, event, "", 20).has_value());
  EXPECT_EQ(load_voice_transcript(store_, event).value(), "");
  ASSERT_TRUE(save_voice_transcript(store_, event, "второй", 30).has_value());
  EXPECT_EQ(load_voice_transcript(store_, event).value(), "второй");
  // After three saves there is one row, and it carries the time of the last, 30, so text and time
  // are replaced together.
  EXPECT_EQ(query(db_path(), "SELECT client_event_id, updated_at_ms FROM voice_transcripts"),
            (Rows{{event.to_string(), "30"}}));
}

}  // namespace
}  // namespace zb::store::testing
