// The checks on a relay reply: binding, expiry window, and the peer frames' roles and numbers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zb/base/base64.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"

namespace {

using zb::multi_device::check_relay_response;
using zb::multi_device::RelayPeerFrames;
using zb::multi_device::RelayRole;
using zb::wire::NoiseRelayFrame;
using zb::wire::NoiseRelayResponse;
using Digest32 = zb::device_trust::Digest32;

// The clock of every check here, in milliseconds since the epoch. The expiry texts are written
// against it: 15:07:40Z is kNow + 60'000 and 15:08:41Z is kNow + 121'000, so moving it means
// rewriting them too.
constexpr std::int64_t kNow = 1'750'000'000'000;  // 2025-06-15T15:06:40Z

Digest32 filled_digest(std::uint8_t value) {
  Digest32 out{};
  out.fill(value);
  return out;
}
// The two digests must differ: the case that copies the capability hash into the origin hash is a
// mismatch only because of that.
const Digest32 kCapability = filled_digest(0xc1);
const Digest32 kOrigin = filled_digest(0x0a);

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return zb::base64_encode(bytes, zb::Base64::url_unpadded);
}

// The payload is three bytes led by `marker`, so frames given different markers can be told apart
// after decoding.
NoiseRelayFrame frame(std::string role, std::uint16_t sequence, std::uint8_t marker = 1) {
  return {std::move(role), sequence, b64({marker, 2, 3})};
}

struct Case {
  std::string name;
  std::function<void(NoiseRelayResponse&)> change;
  // The last peer number the reader already holds; the reply has to go on with the next one, so 4
  // calls for 5.
  std::uint16_t after_sequence = 4;
  std::string expected;  // the error, or "frames " and the numbers returned
};

// A poll by the issuer after the target's frame 4 whose reply brings frames 5 and 6.
NoiseRelayResponse valid_reply() {
  // The inner braces pick the vector's iterator-range constructor, which copies all 32 bytes of
  // each digest. The expiry lies 60 s after kNow, well inside the window, so a case fails only for
  // what it changes.
  return {1, b64({kCapability.begin(), kCapability.end()}), b64({kOrigin.begin(), kOrigin.end()}),
          "2025-06-15T15:07:40Z", {frame("target", 5), frame("target", 6)}};
}

// Folds success and failure into one text, so a table row needs a single expected string. An
// accepted reply without frames gives just "frames".
std::string outcome(const zb::Result<RelayPeerFrames>& result) {
  if (!result) return result.error().to_string();
  std::string text = "frames";
  for (const auto& f : result->frames) text += " " + std::to_string(f.sequence);
  return text;
}

// These texts are copied into kCases during static initialization, which runs from top to bottom
// in a file, so they have to stay above the table.
const std::string kBadPeerFrame = "Noise relay returned a duplicate or out-of-order peer frame";
const std::string kOutsideWindow = "Noise relay expiry is outside the accepted window";

// The text is captured by value because the returned function lives on in kCases after this call
// has ended.
const auto expires = [](std::string text) {
  return [text](NoiseRelayResponse& r) { r.expires_at = text; };
};
const auto frames = [](std::vector<NoiseRelayFrame> list) {
  return [list](NoiseRelayResponse& r) { r.peer_frames = list; };
};

// The rows sit on both sides of each limit. An expiry must be later than kNow and at most 121 s
// after it; 15:08:41.000999 is cut to 15:08:41.000 and passes, while .001 is refused. A frame may
// decode to 65,536 bytes but not one more. Number 65,534 is still accepted and 65,535 is not, yet
// an empty list passes even after 65,535. The padded-hash row takes its cause from the decoder
// itself, so the wording isn't repeated here.
const std::vector<Case> kCases = {
    {"valid", [](auto&) {}, 4, "frames 5 6"},
    {"protocol version 2", [](auto& r) { r.protocol_version = 2; }, 4, "Noise relay binding mismatch"},
    {"padded capability hash", [](auto& r) { r.capability_hash += "="; }, 4,
     "invalid unpadded base64url: " + zb::base64_decode("a=", zb::Base64::url_unpadded).error().to_string()},
    {"capability hash of 31 bytes", [](auto& r) { r.capability_hash = b64(std::vector<std::uint8_t>(31, 0xc1)); },
     4, "non-canonical binary field"},
    {"another capability hash", [](auto& r) { r.capability_hash = b64(std::vector<std::uint8_t>(32, 0xc2)); },
     4, "Noise relay binding mismatch"},
    {"another origin hash", [](auto& r) { r.origin_hash = r.capability_hash; }, 4,
     "Noise relay binding mismatch"},
    {"expiry not a date-time", expires("tomorrow"), 4, "invalid Noise relay expiry: "},
    {"expiry equal to now", expires("2025-06-15T15:06:40Z"), 4, kOutsideWindow},
    {"expiry at now + 121 s", expires("2025-06-15T15:08:41Z"), 4, "frames 5 6"},
    {"expiry 1 ms later", expires("2025-06-15T15:08:41.001Z"), 4, kOutsideWindow},
    {"expiry below the millisecond is cut", expires("2025-06-15T15:08:41.000999Z"), 4, "frames 5 6"},
    {"expiry three hours east of UTC", expires("2025-06-15T18:07:40+03:00"), 4, "frames 5 6"},
    {"expiry with a space and a lower-case z", expires("2025-06-15 15:07:40z"), 4, "frames 5 6"},
    {"reply starting at frame 6", frames({frame("target", 6)}), 4, kBadPeerFrame},
    {"reply repeating frame 4", frames({frame("target", 4), frame("target", 5)}), 4, kBadPeerFrame},
    {"valid frame before a frame of the reader's own role",
     frames({frame("target", 5), frame("issuer", 6)}), 4, kBadPeerFrame},
    {"role in another case", frames({frame("Target", 5)}), 4, kBadPeerFrame},
    {"empty frame text", [](auto& r) { r.peer_frames[0].frame.clear(); }, 4, "invalid Noise relay frame length"},
    {"padded frame text", [](auto& r) { r.peer_frames[0].frame += "="; }, 4, "invalid Noise relay frame encoding: "},
    {"frame of 65,536 bytes", [](auto& r) { r.peer_frames[0].frame = b64(std::vector<std::uint8_t>(65536, 7)); },
     4, "frames 5 6"},
    {"frame of 65,537 bytes", [](auto& r) { r.peer_frames[0].frame = b64(std::vector<std::uint8_t>(65537, 7)); },
     4, "invalid Noise relay frame length"},
    {"frames up to 65,534", frames({frame("target", 65533), frame("target", 65534)}), 65532, "frames 65533 65534"},
    {"frames reaching 65,535", frames({frame("target", 65534), frame("target", 65535)}), 65533,
     "Noise relay sequence exhausted"},
    {"after 65,535, a peer frame", frames({frame("target", 65535)}), 65535, "Noise relay sequence exhausted"},
    {"after 65,535, no frames", frames({}), 65535, "frames"},
    {"a send's reply starting at frame 2", frames({frame("target", 2)}), 0, kBadPeerFrame},
    {"no frames", frames({}), 4, "frames"},
};

TEST(NoiseRelayCheck, RefusesWhatTheReplyMayNotCarry) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh reply, so no change carries over into the next row.
    NoiseRelayResponse reply = valid_reply();
    c.change(reply);
    // The reader is the issuer, so only frames with the role "target" count as the peer's.
    const std::string result =
        outcome(check_relay_response(reply, RelayRole::issuer, c.after_sequence, kCapability, kOrigin, kNow));
    // Texts that end in ": " name the outermost phrase; the cause beneath is the parser's own.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(result.starts_with(c.expected)) << result;
      // The result must be longer than the phrase, which proves that a cause was appended to it.
      EXPECT_GT(result.size(), c.expected.size()) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
}

TEST(NoiseRelayCheck, GivesTheFramesAndTheExpiryToTheTarget) {
  NoiseRelayResponse reply = valid_reply();
  // Different markers, 9 and 8, show that payloads stay with their frames and keep their order.
  // The numbers start at 1 because the target has read nothing yet.
  reply.peer_frames = {frame("issuer", 1, 9), frame("issuer", 2, 8)};
  auto result = check_relay_response(reply, RelayRole::target, 0, kCapability, kOrigin, kNow);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->expires_at_ms, kNow + 60'000);
  ASSERT_EQ(result->frames.size(), 2u);
  EXPECT_EQ(result->frames[0].data, (std::vector<std::uint8_t>{9, 2, 3}));
  EXPECT_EQ(result->frames[1].data, (std::vector<std::uint8_t>{8, 2, 3}));
  // The target refuses the target's own frames.
  reply.peer_frames = {frame("target", 1)};
  // Number 1 is the right one after 0, so the role alone causes this refusal.
  EXPECT_EQ(outcome(check_relay_response(reply, RelayRole::target, 0, kCapability, kOrigin, kNow)),
            kBadPeerFrame);
}

}  // namespace
