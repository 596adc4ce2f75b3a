/*
 * Checks how device details that accompany a trust chain are matched, tidied and read. One test
 * binds device lists to a roster verified from a built chain; others normalise labels and parse
 * states from JSON. The last group feeds rows from a temporary SQLite database to the row reader,
 * so that real column types reach it. Most cases sit in tables whose row name goes into the
 * failure trace.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chain_builder.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/trust_chain.hpp"

namespace chain_test {
namespace {

namespace md = zb::multi_device;
using zb::crypto::DeviceState;
using zb::wire::AccountDevice;

// One device list and the exact error cause it must produce when bound to the shared roster.
struct BindCase {
  std::string name;
  std::vector<AccountDevice> devices;
  std::string error;  // empty: accepted
};

TEST(DeviceMetadata, BindsTheListToTheRoster) {
  // A active, B revoked.
  const auto roster =
      md::verify_trust_chain(ChainBuilder().genesis(A).admit(A, B).revoke(A, B).chain(), std::nullopt);
  // The roster is dereferenced for each case below, so the test has to stop here if the chain did
  // not verify.
  ASSERT_TRUE(roster);
  const std::string kContradicts = "device metadata contradicts verified roster";
  const std::string kMissing = "device metadata is missing verified device ";
  using S = DeviceState;
  // The accepted rows show what a list may differ in: its order, an active device shown as
  // blocked, and an extra device that is still incomplete. An active device listed as incomplete
  // is refused, and so is a revoked one listed as active or blocked. Missing devices are named by
  // id; with an empty list both are missing and the error names A, whose id bytes are 01.
  const std::vector<BindCase> cases = {
      {"exact", {listed(A, S::active), listed(B, S::revoked)}, ""},
      {"active shown as blocked", {listed(B, S::revoked), listed(A, S::security_blocked)}, ""},
      {"device being linked",
       {listed(C, S::incomplete), listed(A, S::active), listed(B, S::revoked)}, ""},
      {"same device twice, agreeing",
       {listed(A, S::active), listed(A, S::active), listed(B, S::revoked)},
       "device metadata contains a duplicate device"},
      {"unknown device listed active",
       {listed(A, S::active), listed(B, S::revoked), listed(C, S::active)}, kContradicts},
      {"revoked device listed active", {listed(A, S::active), listed(B, S::active)}, kContradicts},
      {"revoked device listed blocked",
       {listed(A, S::active), listed(B, S::security_blocked)}, kContradicts},
      {"active device listed incomplete", {listed(A, S::incomplete), listed(B, S::revoked)},
       kContradicts},
      {"revoked device left out", {listed(A, S::active)},
       kMissing + "02020202-0202-0202-0202-020202020202"},
      {"empty list", {}, kMissing + "01010101-0101-0101-0101-010101010101"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bound = md::bind_device_metadata(*roster, c.devices);
    if (c.error.empty()) {
      EXPECT_TRUE(bound) << bound.error().to_string();
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().cause(), c.error);
    }
  }
}

struct LabelCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::string expected;
};

// Counts pieces, not bytes: 50 times a two-byte character is 100 bytes long.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(DeviceMetadata, NormalizesLabels) {
  // Tabs, line breaks and C1 controls vanish without leaving a space, while Unicode spaces turn
  // into plain ones and runs collapse to one. The limit counts scalar values after this clean-up,
  // so 50 two-byte letters cut to 40 still take 80 bytes. The cut does not trim again: "abc def"
  // at 4 keeps its trailing space. A label with nothing left gets the fallback name. Some literals
  // are split, as in "a\xFF" "b", because a hex escape would otherwise swallow the following hex
  // digit.
  const std::vector<LabelCase> cases = {
      {"runs of spaces", "  two   words  ", 80, "two words"},
      {"only blanks, tabs and zero-width spaces", " \t\u200B \t", 80, "Unknown device"},
      {"empty", "", 80, "Unknown device"},
      {"tab between letters", "a\tb", 80, "ab"},
      {"line breaks and C1 controls", "a\r\nb\u0085c\u009Fd", 80, "abcd"},
      {"right-to-left override", "evil\u202Etxt.exe", 80, "eviltxt.exe"},
      {"isolates and byte order mark", "\uFEFF\u2066name\u2069\u200D", 80, "name"},
      {"unicode spaces", "a\u00A0\u3000b\u2028c\u205Fd", 80, "a b c d"},
      {"100 characters", repeated("x", 100), 80, repeated("x", 80)},
      {"cut by scalar values", repeated("\u00E9", 50), 40, repeated("\u00E9", 40)},
      {"four-byte characters count once", repeated("\U0001F600", 5), 3, repeated("\U0001F600", 3)},
      {"cut right after a space", "abc def", 4, "abc "},
      {"limit zero", "name", 0, "Unknown device"},
      {"malformed bytes", "a\xFF" "b", 80, "a\uFFFDb"},
      // A cut-off sequence is one malformed unit, as everywhere UTF-8 is decoded with
      // replacement; each stray continuation byte is a unit of its own.
      {"truncated sequence", "ab\xE2\x82", 80, "ab\uFFFD"},
      {"truncated sequence before a letter", "\xF0\x9F\x98" "c", 80, "\uFFFDc"},
      {"stray continuation bytes", "\x80\x80" "d", 80, "\uFFFD\uFFFDd"},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(md::normalize_device_label(c.text, c.limit), c.expected);
  }
}

TEST(DeviceMetadata, NormalizesNameAndPlatformOfADevice) {
  // The name and platform both exceed their limits, 80 and 40, and the optional timestamp and the
  // flag are set, so a field lost on the way would show.
  AccountDevice device{A.id,           repeated("n", 100), "  " + repeated("p", 50),
                       DeviceState::security_blocked, {5}, zb::wire::TimestampValue{7}, true};
  const AccountDevice normalized = md::normalize_account_device(device);
  // Starting from a copy means the final comparison also proves that the other fields stay as they
  // were.
  AccountDevice expected = device;
  expected.name = repeated("n", 80);
  expected.platform = repeated("p", 40);
  EXPECT_EQ(normalized, expected);
}

TEST(DeviceMetadata, ReadsDeviceStatesFromSnapshotJson) {
  // A state is either a string or an object with the state as its key and null as its value.
  // Matching is case-sensitive, and a value other than null is refused.
  const std::vector<std::pair<std::string, std::optional<DeviceState>>> cases = {
      {R"("active")", DeviceState::active},
      {R"("pending_key_setup")", DeviceState::incomplete},
      {R"({"revoked":null})", DeviceState::revoked},
      {R"("Active")", std::nullopt},
      {R"({"revoked":1})", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    const auto state = md::parse_device_state(json);
    // Has to be an ASSERT: the dereference below needs a value whenever one is expected.
    ASSERT_EQ(state.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*state, *expected);
    }
  }
}

// Each test gets its own database connection, used only to evaluate SELECTs of literals; no table
// is needed.
class StoredDeviceRow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side from sharing a file.
    path_ = std::filesystem::temp_directory_path() /
            ("trust_chain_devices_" + std::to_string(::getpid()) + ".db");
    // A run that was killed may have left a file under the same name.
    std::filesystem::remove(path_);
    auto opened = zb::store::sqlite::Connection::open(path_);
    ASSERT_TRUE(opened);
    connection_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The connection goes first, so the file is not removed while it is still open.
    connection_.reset();
    std::filesystem::remove(path_);
  }

  // Reads the row that `select` (a SELECT of seven literal values) returns.
  zb::Result<AccountDevice> read(const std::string& values) {
    // Pasting the literals into the SQL keeps their types: 10 arrives as an integer and '10' as
    // text.
    auto select = connection_->prepare("SELECT " + values);
    EXPECT_TRUE(select);
    const auto row = select->step();
    // Two conditions: the step succeeded, and it produced a row for the reader.
    EXPECT_TRUE(row && *row);
    return md::read_stored_account_device_row(*select);
  }

  std::filesystem::path path_;
  std::optional<zb::store::sqlite::Connection> connection_;
};

TEST_F(StoredDeviceRow, ReadsRowsAndRefusesBadColumns) {
  const std::string id = "'01010101-0101-0101-0101-010101010101'";
  // Column order is id, name, platform, state, time added, optional timestamp, current flag.
  const auto plain = read(id + ", 'Desk', 'linux', 'active', 10, NULL, 0");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, (AccountDevice{A.id, "Desk", "linux", DeviceState::active, {10}, std::nullopt,
                                   false}));

  // A negative time is kept as it is, and a flag other than zero, here 5, reads as true.
  const auto seen = read(id + ", 'Desk', 'linux', 'pending_key_setup', -4, 20, 5");
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, (AccountDevice{A.id, "Desk", "linux", DeviceState::incomplete, {-4},
                                  zb::wire::TimestampValue{20}, true}));

  const auto bad_state = read(id + ", 'Desk', 'linux', 'Active', 10, NULL, 0");
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().cause(), "invalid roster state");

  // In turn: a malformed id, text in the optional timestamp, a number given as text, a NULL name,
  // and a row one column short. The first element is wrapped in std::string because a braced list
  // in a range-for needs one common element type.
  for (const std::string& values : {
           std::string("'not-a-uuid', 'Desk', 'linux', 'active', 10, NULL, 0"),
           id + ", 'Desk', 'linux', 'active', 10, 'yesterday', 0",
           id + ", 'Desk', 'linux', 'active', '10', NULL, 0",
           id + ", NULL, 'linux', 'active', 10, NULL, 0",
           id + ", 'Desk', 'linux', 'active', 10, NULL",
       }) {
    SCOPED_TRACE(values);
    EXPECT_FALSE(read(values));
  }
}

}  // namespace
}  // namespace chain_test
