/*
 * Checks the two ways a signed transition is read back: from a pair of unpadded URL-safe base64
 * texts and from two blob columns of an SQLite row. Both start from one shared sample and must
 * return it unchanged or name the step that failed. The text cases run from a table, while the row
 * cases go through a temporary database and hand the reader a statement already stepped to its
 * row.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "chain_builder.hpp"
#include "zb/multi_device/transition_wire.hpp"

namespace chain_test {
namespace {

using zb::multi_device::decode_trust_transition_wire;
using zb::store::sqlite::Connection;

std::string base64url(std::span<const std::uint8_t> bytes) {
  // The length libsodium reports includes the terminating zero, which the resize below removes: 3
  // bytes need 5 characters here and leave 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

const SignedTransition& sample() {
  // Static, so the builder outlives the call and the returned reference stays usable, and the
  // tests compare against one and the same transition.
  static const ChainBuilder builder = ChainBuilder().genesis(test_device(1));
  return builder.chain().front();
}

std::vector<std::uint8_t> sample_bytes() {
  return zb::device_trust::encode_trust_transition(sample().transition);
}

struct WireCase {
  std::string name;
  std::string signed_bytes;
  std::string signature;
  std::string error;  // empty: decodes to the sample
};

TEST(TransitionWire, DecodesTheTwoTextsOrNamesTheFailingOne) {
  const auto bytes = sample_bytes();
  const auto short_bytes = std::span(bytes).first(278);
  auto bad_prefix = bytes;
  // Changes a byte but not the length, so base64 decoding succeeds and the failure comes from the
  // parse step.
  bad_prefix[2] ^= 0x20;
  const auto signature = std::span(sample().signature);
  // Padding and the "+" of the standard alphabet are refused, so one transition can't arrive in
  // several spellings. Length errors are reported against the text that has them.
  const std::vector<WireCase> cases = {
      {"valid", base64url(bytes), base64url(signature), ""},
      {"278 signed bytes", base64url(short_bytes), base64url(signature), "decode trust transition"},
      {"padded signed bytes", base64url(bytes) + "=", base64url(signature),
       "decode trust transition"},
      {"63-byte signature", base64url(bytes), base64url(signature.first(63)),
       "decode trust signature"},
      {"standard alphabet signature", base64url(bytes), "+" + base64url(signature).substr(1),
       "decode trust signature"},
      {"wrong object label", base64url(bad_prefix), base64url(signature), "parse trust transition"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_trust_transition_wire({c.signed_bytes, c.signature});
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, sample());
      const auto admit =
          zb::multi_device::parse_trust_transition_wire({c.signed_bytes, c.signature});
      ASSERT_TRUE(admit);
      EXPECT_EQ(*admit, sample());
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().outermost_phrase(), c.error);
      // A failure must also carry its underlying cause, not just the phrase for the step.
      EXPECT_FALSE(decoded.error().contexts().empty());
    }
  }
}

class StoredTransitionRow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes off each other's file; a leftover from an
    // earlier run is removed before opening.
    path_ = std::filesystem::temp_directory_path() /
            ("trust_chain_rows_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path_);
    auto opened = Connection::open(path_);
    ASSERT_TRUE(opened);
    connection_.emplace(std::move(*opened));
    // Columns without a declared type make SQLite store blobs and text just as they are bound,
    // which the wrong-type case needs.
    ASSERT_TRUE(connection_->execute("CREATE TABLE t (signed_bytes, signature)"));
  }
  void TearDown() override {
    // Closes the database before its file is deleted.
    connection_.reset();
    std::filesystem::remove(path_);
  }

  // Stores one row and reads it back through the row reader.
  template <class First, class Second>
  zb::Result<SignedTransition> round_trip(const First& first, const Second& second) {
    // Empties the table first, so the SELECT can return only the row inserted below.
    EXPECT_TRUE(connection_->execute("DELETE FROM t"));
    auto insert = connection_->prepare("INSERT INTO t VALUES (?1, ?2)");
    EXPECT_TRUE(insert && insert->bind_all(first, second) && insert->run());
    auto select = connection_->prepare("SELECT signed_bytes, signature FROM t");
    EXPECT_TRUE(select);
    // The reader takes the current row, so the statement must be stepped first. The outer check
    // covers an error, the inner one a missing row.
    const auto row = select->step();
    EXPECT_TRUE(row && *row);
    return zb::multi_device::read_stored_transition_row(*select);
  }

  std::filesystem::path path_;
  std::optional<Connection> connection_;
};

TEST_F(StoredTransitionRow, ReadsBlobsAndRefusesBadOnes) {
  const auto bytes = sample_bytes();
  const std::span<const std::uint8_t> signature(sample().signature);

  const auto valid = round_trip(std::span<const std::uint8_t>(bytes), signature);
  ASSERT_TRUE(valid) << valid.error().to_string();
  EXPECT_EQ(*valid, sample());

  const auto short_signature = round_trip(std::span<const std::uint8_t>(bytes), signature.first(63));
  ASSERT_FALSE(short_signature);
  EXPECT_EQ(short_signature.error().cause(), "invalid stored signature length");

  const auto truncated = round_trip(std::span<const std::uint8_t>(bytes).first(200), signature);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().outermost_phrase(), "decode stored trust transition");
  EXPECT_EQ(truncated.error().cause(), "invalid canonical object");

  // Text in the blob column fails while the column is read, before decoding starts, so the decode
  // phrase must not appear.
  const auto text_column = round_trip(std::string_view("not a blob"), signature);
  ASSERT_FALSE(text_column);
  EXPECT_NE(text_column.error().outermost_phrase(), "decode stored trust transition");
}

}  // namespace
}  // namespace chain_test
