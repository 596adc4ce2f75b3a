/*
 * Pins the stored JSON form of a verified roster and the commitment computed over that text. One
 * sample roster is built twice, as a value and as hand-assembled text, and the encoder and the
 * reader are checked against that pair. Accepted variants must read back to the sample value and
 * encode to the canonical text again, while malformed ones must be refused. The variants are edits
 * of the canonical text, so a change to the sample has to be made in both builders and in the
 * literal fragments that the edits search for.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include "chain_builder.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/multi_device/roster_snapshot.hpp"

namespace chain_test {
namespace {

using zb::crypto::DeviceState;
using zb::crypto::read_verified_roster_json;
using zb::crypto::TrustCheckpoint;
using zb::crypto::VerifiedDevice;
using zb::crypto::VerifiedRoster;
using zb::multi_device::encode_verified_roster_snapshot;

// The parse result is dereferenced unchecked, so pass well-formed UUID literals.
Uuid uuid_text(std::string_view text) { return *Uuid::parse(text); }

// Steps by 7 modulo 256, which gives 32 distinct bytes, so a swapped or shifted byte shows up in a
// comparison. counting(9) runs 9, 16, 23 up to 226; counting(200) reaches 249 and wraps to 0 at
// index 8.
Bytes32 counting(std::uint8_t start) {
  Bytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(start + 7 * i);
  return bytes;
}

// Bytes are printed as decimal numbers without blanks, as the canonical text needs: counting(9)
// starts "[9,16,23,".
std::string int_array(const Bytes32& bytes) { return fmt::format("[{}]", fmt::join(bytes, ",")); }

// Two devices added in descending id order, one revoked identity per leading byte 2 and 1.
VerifiedRoster sample_roster() {
  VerifiedRoster roster;
  roster.checkpoint = {uuid_text("a0a0a0a0-0000-4000-8000-0000000000ff"), 3, counting(9), 1};
  const Uuid second = uuid_text("00000000-0000-0000-0000-000000000002");
  const Uuid first = uuid_text("00000000-0000-0000-0000-000000000001");
  // The higher id goes in first although sample_json() lists the lower one first, so an encoder
  // that followed insertion order would fail the text comparison.
  roster.devices[second] = {second, counting(200), counting(100), 1, DeviceState::revoked};
  roster.devices[first] = {first, counting(1), counting(2), 1, DeviceState::active};
  Bytes32 fingerprint_two = counting(3);
  // Overwriting the leading byte fixes the sort order against the order of the list below: this
  // value gets 2 and is listed first, the other gets 1 and must be written first.
  fingerprint_two[0] = 2;
  Bytes32 fingerprint_one = counting(4);
  fingerprint_one[0] = 1;
  roster.revoked_fingerprints = {fingerprint_two, fingerprint_one};
  return roster;
}

std::string device_json(std::string_view id, const Bytes32& signing, const Bytes32& olm,
                        std::string_view state) {
  // Doubled braces are fmt escapes for literal ones. The key version is fixed at 1 to match both
  // devices of sample_roster().
  return fmt::format(R"({{"device_id":"{}","signing_key":{},"olm_key":{},"key_version":1,"state":"{}"}})",
                     id, int_array(signing), int_array(olm), state);
}

// Has to mirror sample_roster() value for value. Member order, ascending device ids, ascending
// fingerprints and the absence of blanks are all part of the expected bytes.
std::string sample_json() {
  Bytes32 fingerprint_one = counting(4);
  fingerprint_one[0] = 1;
  Bytes32 fingerprint_two = counting(3);
  fingerprint_two[0] = 2;
  const std::string one = "00000000-0000-0000-0000-000000000001";
  const std::string two = "00000000-0000-0000-0000-000000000002";
  return fmt::format(
      R"({{"checkpoint":{{"account_id":"a0a0a0a0-0000-4000-8000-0000000000ff","sequence":3,"head_hash":{},"revocation_epoch":1}},"devices":{{"{}":{},"{}":{}}},"revoked_fingerprints":[{},{}]}})",
      int_array(counting(9)), one, device_json(one, counting(1), counting(2), "active"), two,
      device_json(two, counting(200), counting(100), "revoked"), int_array(fingerprint_one),
      int_array(fingerprint_two));
}

// Must stay identical to the checkpoint part of sample_json(), because the array-form cases search
// for this exact text in order to replace it.
std::string checkpoint_object() {
  return R"({"account_id":"a0a0a0a0-0000-4000-8000-0000000000ff","sequence":3,"head_hash":)" +
         int_array(counting(9)) + R"(,"revocation_epoch":1})";
}

// SHA-256 over 0x00 0x1E, the label, the JSON length as four bytes and the JSON.
Bytes32 hand_commitment(std::string_view json) {
  // The explicit length 2 is needed: the first byte is zero, and a constructor that looks for a
  // terminator would produce an empty string.
  std::string input("\x00\x1E", 2);
  input += "MDTP1/verified-roster-snapshot";
  // Writes the length with the most significant byte first; the cast keeps the low eight bits of
  // each shift. A length of 1000 (0x3E8) becomes 00 00 03 E8.
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>(json.size() >> shift));
  input += json;
  Bytes32 digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  return digest;
}

// The expected commitment is hashed here with libsodium directly, so a changed label or length
// prefix in the encoder is noticed. Encoding a second, freshly built roster shows that the output
// depends on the content alone.
TEST(RosterSnapshot, WritesTheCanonicalTextAndItsCommitment) {
  const auto snapshot = encode_verified_roster_snapshot(sample_roster());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->json, sample_json());
  EXPECT_EQ(snapshot->commitment, hand_commitment(sample_json()));
  const auto again = encode_verified_roster_snapshot(sample_roster());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json, snapshot->json);
  EXPECT_EQ(again->commitment, snapshot->commitment);
}

TEST(RosterSnapshot, WritesAnEmptyRosterWithEmptyCollections) {
  const std::string zeros = int_array(Bytes32{});
  const auto snapshot = encode_verified_roster_snapshot(VerifiedRoster{});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->json,
            R"({"checkpoint":{"account_id":"00000000-0000-0000-0000-000000000000","sequence":0,"head_hash":)" +
                zeros + R"(,"revocation_epoch":0},"devices":{},"revoked_fingerprints":[]})");
  // The expected text above came from the same helper, so this separately confirms that zero bytes
  // are printed as the digit 0.
  EXPECT_NE(zeros.find("0,0,0"), std::string::npos);
}

// Flips one bit per variant: 3 keys of 32 bytes give 96 changed rosters, each of which must have a
// commitment different from the base.
TEST(RosterSnapshot, EveryKeyByteChangesTheCommitment) {
  const VerifiedRoster base = sample_roster();
  const auto base_commitment = encode_verified_roster_snapshot(base)->commitment;
  const Uuid first = base.devices.begin()->first;
  // Each accessor returns a reference into the roster it is given, so the flip lands in the copy
  // and the base stays intact for the next round.
  std::vector<std::function<Bytes32&(VerifiedRoster&)>> keys = {
      [](VerifiedRoster& r) -> Bytes32& { return r.checkpoint.head_hash; },
      [&](VerifiedRoster& r) -> Bytes32& { return r.devices.at(first).signing_key; },
      [&](VerifiedRoster& r) -> Bytes32& { return r.devices.at(first).olm_key; },
  };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t i = 0; i < 32; ++i) {
      VerifiedRoster changed = base;
      keys[k](changed)[i] ^= 0x01;
      EXPECT_NE(encode_verified_roster_snapshot(changed)->commitment, base_commitment) << k << "/" << i;
    }
  }
  VerifiedRoster other_fingerprint = base;
  // Set elements are const in place. Extracting the node allows the value to be changed and
  // inserted again; byte 31 is used so that the leading byte that decides the order stays the
  // same.
  auto node = other_fingerprint.revoked_fingerprints.extract(other_fingerprint.revoked_fingerprints.begin());
  node.value()[31] ^= 1;
  other_fingerprint.revoked_fingerprints.insert(std::move(node));
  EXPECT_NE(encode_verified_roster_snapshot(other_fingerprint)->commitment, base_commitment);
}

struct ReadCase {
  std::string name;
  std::string json;
};

// Replaces the first match only, so "key_version":1 changes in the first device and not in the
// second. A missing fragment is reported as a failure, which stops a case from quietly testing the
// unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RosterSnapshot, ReadsOtherFormsOfTheSameRosterBackToTheCanonicalBytes) {
  const std::string canonical = sample_json();
  const std::string one_device = device_json("00000000-0000-0000-0000-000000000001", counting(1),
                                             counting(2), "active");
  // Ids are accepted in braced, unhyphenated and upper-case spellings. In the repeated-device case
  // the inserted earlier entry says revoked and the canonical later one says active, so keeping
  // the wrong one would fail the comparison with the sample.
  const std::vector<ReadCase> cases = {
      {"canonical", canonical},
      {"blanks and a trailing newline",
       replaced(replaced(canonical, ",\"devices\":", " ,\n \"devices\" :\t"), "}}", "} }") + "\n"},
      {"members reordered and an unknown member",
       replaced(canonical, R"({"account_id":"a0a0a0a0-0000-4000-8000-0000000000ff","sequence":3,)",
                R"({"extra":{"deep":[1,{"x":null}]},"sequence":3,"account_id":"a0a0a0a0-0000-4000-8000-0000000000ff",)")},
      {"upper-case and unhyphenated ids",
       replaced(replaced(canonical, "\"00000000-0000-0000-0000-000000000002\":",
                         "\"{00000000-0000-0000-0000-000000000002}\":"),
                "\"device_id\":\"00000000-0000-0000-0000-000000000001\"",
                "\"device_id\":\"00000000000000000000000000000001\"")},
      {"checkpoint as an array",
       replaced(canonical, checkpoint_object(),
                "[\"A0A0A0A0-0000-4000-8000-0000000000FF\",3," + int_array(counting(9)) + ",1]")},
      {"state as a one-member object", replaced(canonical, R"("state":"active")", R"("state":{"active":null})")},
      {"device repeated, the later one kept",
       replaced(canonical, "\"devices\":{", "\"devices\":{\"00000000-0000-0000-0000-000000000001\":" +
                                                replaced(one_device, "\"active\"", "\"revoked\"") + ",")},
      {"repeated fingerprint", replaced(canonical, "\"revoked_fingerprints\":[",
                                        "\"revoked_fingerprints\":[" + int_array([] {
                                          // Rebuilds the fingerprint with leading byte 1, so the
                                          // array holds it twice and the set must end up with it
                                          // once.
                                          Bytes32 b = counting(4);
                                          b[0] = 1;
                                          return b;
                                        }()) + ",")},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto roster = read_verified_roster_json(c.json);
    ASSERT_TRUE(roster) << roster.error().to_string() << "\n" << c.json;
    EXPECT_EQ(*roster, sample_roster());
    const auto snapshot = encode_verified_roster_snapshot(*roster);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->json, canonical);
  }
}

// The reader accepts this state name but the encoder writes another. The commitment covers the
// rewritten text, so it can't be matched against a hash of the stored text.
TEST(RosterSnapshot, PendingKeySetupIsWrittenBackAsIncomplete) {
  const std::string stored = replaced(sample_json(), R"("state":"active")", R"("state":"pending_key_setup")");
  const auto roster = read_verified_roster_json(stored);
  ASSERT_TRUE(roster);
  const auto snapshot = encode_verified_roster_snapshot(*roster);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->json, replaced(sample_json(), R"("state":"active")", R"("state":"incomplete")"));
  EXPECT_NE(snapshot->commitment, hand_commitment(stored));
}

TEST(RosterSnapshot, RefusesMalformedSnapshots) {
  const std::string canonical = sample_json();
  const std::string head = int_array(counting(9));
  // Cutting at the last comma drops the final element, 226, and leaves 31 numbers; the line below
  // swaps the closing bracket for one more element to get 33.
  const std::string shorter = head.substr(0, head.rfind(',')) + "]";
  const std::string longer = head.substr(0, head.size() - 1) + ",0]";
  // Number cases sit just past a limit: 256 for a byte, 4294967296 for a 32-bit version. 3.0 is
  // refused although its value is whole, and state names are case-sensitive. A repeated checkpoint
  // member is refused even with an equal value, unlike a repeated device id, where the later entry
  // wins.
  const std::vector<ReadCase> cases = {
      {"head hash of 31 bytes", replaced(canonical, head, shorter)},
      {"head hash of 33 bytes", replaced(canonical, head, longer)},
      {"byte above 255", replaced(canonical, "\"head_hash\":[9,", "\"head_hash\":[256,")},
      {"key as a string", replaced(canonical, "\"head_hash\":" + head, "\"head_hash\":\"abc\"")},
      {"key version of 2^32", replaced(canonical, "\"key_version\":1", "\"key_version\":4294967296")},
      {"sequence with a fraction", replaced(canonical, "\"sequence\":3", "\"sequence\":3.0")},
      {"negative epoch", replaced(canonical, "\"revocation_epoch\":1", "\"revocation_epoch\":-1")},
      {"unknown state", replaced(canonical, "\"state\":\"active\"", "\"state\":\"Active\"")},
      {"device member name not a UUID",
       replaced(canonical, "\"00000000-0000-0000-0000-000000000001\":", "\"first\":")},
      {"duplicate checkpoint member", replaced(canonical, "\"sequence\":3", "\"sequence\":3,\"sequence\":3")},
      {"missing epoch", replaced(canonical, ",\"revocation_epoch\":1}", "}")},
      {"devices as an array", replaced(replaced(canonical, "\"devices\":{", "\"devices\":["), "}},\"revoked", "}],\"revoked")},
      {"checkpoint array too short",
       replaced(canonical, checkpoint_object(), "[\"a0a0a0a0-0000-4000-8000-0000000000ff\",3," + head + "]")},
      {"checkpoint array too long",
       replaced(canonical, checkpoint_object(), "[\"a0a0a0a0-0000-4000-8000-0000000000ff\",3," + head + ",1,0]")},
      {"text after the value", canonical + "x"},
      {"empty text", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the refusal is checked, not its message, so each edit should break one thing; otherwise
    // a case could pass for an unrelated reason.
    EXPECT_FALSE(read_verified_roster_json(c.json)) << c.json;
  }
}

}  // namespace
}  // namespace chain_test
