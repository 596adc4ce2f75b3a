// The trusted device's relay calls on its multi-device client: the bearer credential and no
// capability, the outbound bounds, and the reply held against the link's binding.

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"

namespace md_api_test {
namespace {

namespace md = zb::multi_device;

// The expected request lines below spell this id out, so it has to change together with them.
const zb::Uuid kRelayedLink = *zb::Uuid::parse("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
const zb::Uuid kTrustedDevice = chain_test::uuid_filled(1);
// The two hashes differ, so exchanging them in a call or a reply would show up as a binding
// mismatch.
const zb::device_trust::Digest32 kCapabilityHash = chain_test::bytes_filled(0x11);
const zb::device_trust::Digest32 kOriginHash = chain_test::bytes_filled(0x22);

// The expiry is fixed at one minute after the tests' clock. The capability hash is a parameter so
// that a reply can belong to another link, and the frames are inserted as they are, so an empty
// string gives an empty list.
std::string relay_reply(std::string_view capability_hash, std::string_view peer_frames) {
  return fmt::format(
      R"({{"protocol_version":1,"capability_hash":"{}","origin_hash":"{}",)"
      R"("expires_at":"2026-12-15T07:01:00Z","peer_frames":[{}]}})",
      capability_hash, b64(kOriginHash), peer_frames);
}

// The frames carry unpadded base64url: "AQID" is the bytes 1, 2, 3 and "BA" is the single byte 4.
const std::string kTargetFrames =
    R"({"sender_role":"target","frame_sequence":1,"frame":"AQID"},)"
    R"({"sender_role":"target","frame_sequence":2,"frame":"BA"})";

TEST(IssuerRelay, SendsWithTheClientsBearerCredential) {
  ApiFixture fixture(http_response(200, relay_reply(b64(kCapabilityHash), kTargetFrames)), kTrustedDevice);
  auto sent = fixture.run(md::send_issuer_relay_frame(fixture.client(), kRelayedLink, 1, {9, 8, 7},
                                                      kCapabilityHash, kOriginHash, kNow));
  ASSERT_TRUE(sent) << sent.error().to_string();
  // 07:01:00 in the reply against 07:00:00 on the clock is 60 seconds, or 60000 milliseconds.
  EXPECT_EQ(sent->expires_at_ms, kNow + 60000);
  const std::vector<md::RelayPeerFrame> expected = {{1, {1, 2, 3}}, {2, {4}}};
  EXPECT_EQ(sent->frames, expected);
  const auto requests = fixture.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_line(requests[0]), "POST /v2/device-links/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/noise HTTP/1.1");
  EXPECT_TRUE(has_header_line(requests[0], "Authorization: Bearer tok"));
  EXPECT_TRUE(has_header_line(requests[0], "Content-Type: application/json"));
  // The issuer is identified by its bearer credential alone, so the capability header must not
  // appear.
  EXPECT_EQ(requests[0].find("x-link-capability"), std::string::npos);
}

TEST(IssuerRelay, PollsForTheTargetsFramesAfterTheGivenOne) {
  // Starts at frame 2, which is right for a poll that already has frame 1. The send test below
  // refuses the same frame, because there nothing has been received before it.
  const std::string later_frame = R"({"sender_role":"target","frame_sequence":2,"frame":"BA"})";
  ApiFixture fixture(http_response(200, relay_reply(b64(kCapabilityHash), later_frame)), kTrustedDevice);
  auto polled = fixture.run(md::poll_issuer_relay(fixture.client(), kRelayedLink, 1, kCapabilityHash, kOriginHash, kNow));
  ASSERT_TRUE(polled) << polled.error().to_string();
  const std::vector<md::RelayPeerFrame> expected = {{2, {4}}};
  EXPECT_EQ(polled->frames, expected);
  const auto requests = fixture.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The 1 passed to the poll becomes `after_sequence`, and the role named is that of the receiver,
  // although the frames returned come from the target.
  EXPECT_EQ(request_line(requests[0]),
            "GET /v2/device-links/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/noise?receiver_role=issuer&after_sequence=1 HTTP/1.1");
  EXPECT_TRUE(has_header_line(requests[0], "Authorization: Bearer tok"));
  EXPECT_EQ(requests[0].find("x-link-capability"), std::string::npos);
}

TEST(IssuerRelay, FailuresOfTheSend) {
  // The last field tells whether the failure comes before or after the request. Frame number 13
  // and an empty frame are stopped locally. Number 12 with 65536 bytes does go out and fails on
  // the server's status, so that row also shows both values to be within the outbound bounds.
  const struct {
    std::string name;
    std::uint16_t sequence;
    std::size_t size;
    std::string reply;
    std::string error;
    bool sent;
  } cases[] = {
      {"frame number 13", 13, 3, relay_reply(b64(kCapabilityHash), ""), "invalid outbound Noise relay frame", false},
      {"empty frame", 1, 0, relay_reply(b64(kCapabilityHash), ""), "invalid outbound Noise relay frame", false},
      {"another link's binding", 1, 3, relay_reply(b64(chain_test::bytes_filled(0x12)), ""),
       "Noise relay binding mismatch", true},
      {"reply starts at the peer's frame 2", 1, 3,
       relay_reply(b64(kCapabilityHash), R"({"sender_role":"target","frame_sequence":2,"frame":"BA"})"),
       "Noise relay returned a duplicate or out-of-order peer frame", true},
      {"refused status", 12, 65536, http_response(403, ""), "Noise relay frame rejected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row holds either a JSON body, to be wrapped as a 200 reply, or a complete response with
    // its own status. JSON starts with a brace, so the prefix tells them apart.
    const bool raw = c.reply.starts_with("HTTP/");
    ApiFixture fixture(raw ? c.reply : http_response(200, c.reply), kTrustedDevice);
    auto sent = fixture.run(md::send_issuer_relay_frame(fixture.client(), kRelayedLink, c.sequence,
                                                        std::vector<std::uint8_t>(c.size, 5),
                                                        kCapabilityHash, kOriginHash, kNow));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost_phrase(), c.error);
    // The error text alone would not show where the call stopped; the count separates a frame
    // refused locally from a reply refused after one request.
    EXPECT_EQ(fixture.server().connections(), c.sent ? 1 : 0);
  }
}

}  // namespace
}  // namespace md_api_test
