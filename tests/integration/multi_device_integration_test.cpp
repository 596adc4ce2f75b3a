// The multi-device client against the devserver: the genesis of a new account and the trust
// refresh that verifies and pins it, a user-presence challenge, the status of a seeded link,
// and the issuer's side of that link's relay next to the target's.

#include <gmock/gmock.h>

#include "integration_fixture.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/device_link_status.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/store/trust_storage.hpp"

namespace integration_test {
namespace {

namespace md = multi_device;
using Frames = std::vector<md::RelayPeerFrame>;

// Gives each test a freshly minted session and a client signed in with it, on top of the server
// that the base fixture starts.
class MultiDeviceIntegration : public IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // next line would dereference a server that never started.
    if (HasFatalFailure()) return;
    auto minted = mint_session(*server);
    ASSERT_TRUE(minted) << outcome(minted);
    session = *minted;
    client = client_of(session);
  }

  // Kept next to the client because the tests compare replies with its account and device ids.
  MintedSession session;
  md::MultiDeviceClient client;
};

TEST_F(MultiDeviceIntegration, GenesisThenRefreshPinsTheVerifiedChain) {
  const auto genesis = signed_genesis(session.account_id, signing_device(session.device_id, 7));
  auto summary = run(md::create_account_trust_genesis(client, genesis, "Desk", "linux"));
  ASSERT_TRUE(summary) << outcome(summary);
  // The expected hash is computed here from the genesis that was sent, so the server must have
  // arrived at the same transition hash and the same unpadded base64url text.
  EXPECT_EQ(*summary, (wire::TrustSummary{1, base64_encode(device_trust::transition_hash(genesis),
                                                           Base64::url_unpadded),
                                          0}));

  // The first refresh verifies the chain from its genesis, the second only what follows the pin.
  for (const char* round : {"from the genesis", "after the pin"}) {
    SCOPED_TRACE(round);
    auto refreshed = run(md::refresh_account_trust(client));
    ASSERT_TRUE(refreshed) << outcome(refreshed);
    // The same for both rounds: nothing is added to the chain between them, so the second refresh
    // must leave the checkpoint as it was.
    const crypto::TrustCheckpoint expected{session.account_id, 1,
                                           device_trust::transition_hash(genesis), 0};
    EXPECT_EQ(refreshed->roster.checkpoint, expected);
    ASSERT_EQ(refreshed->devices.size(), 1u);
    const wire::AccountDevice& device = refreshed->devices.front();
    EXPECT_EQ(device.device_id, session.device_id);
    EXPECT_EQ(device.state, crypto::DeviceState::active);
    EXPECT_TRUE(device.current);

    // Reads the local store instead of the reply, since the stored checkpoint is what the next
    // refresh starts from. The assertion below has two parts: the load worked, and it found a
    // checkpoint.
    auto pinned = store::load_trust_checkpoint(client.store);
    ASSERT_TRUE(pinned && *pinned) << "nothing pinned";
    EXPECT_EQ(**pinned, expected);
    auto stored_devices = store::list_account_devices(client.store);
    ASSERT_TRUE(stored_devices) << outcome(stored_devices);
    EXPECT_EQ(*stored_devices, refreshed->devices);
  }

  // The same genesis sent again (its reply lost) gets the same answer; another one is refused.
  auto again = run(md::create_account_trust_genesis(client, genesis, "Desk", "linux"));
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(*again, *summary);
  // The same account and device but 8 in place of 7 for the signing device, so the transition
  // differs from the accepted one and the server answers with a conflict, 409.
  const auto other = signed_genesis(session.account_id, signing_device(session.device_id, 8));
  auto refused = run(md::create_account_trust_genesis(client, other, "Desk", "linux"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("409"));
}

TEST_F(MultiDeviceIntegration, PresenceChallengesComeFreshAndInsideTheWindow) {
  // Taken before the requests, so that each expiry must lie after it. The upper bound reads the
  // clock after the replies, which can only widen the window of 120,000 ms, or two minutes, and
  // keeps a slow run from failing.
  const std::int64_t before = now_ms();
  auto first = run(md::create_presence_challenge(client, now_ms()));
  auto second = run(md::create_presence_challenge(client, now_ms()));
  ASSERT_TRUE(first) << outcome(first);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_GT(first->expires_at_ms, before);
  EXPECT_LE(first->expires_at_ms, now_ms() + 120'000);
  EXPECT_NE(first->challenge_id, second->challenge_id);
  EXPECT_NE(first->message, second->message);

  // A copy that differs in its credential alone, so the 401 can be put down to the token.
  md::MultiDeviceClient signed_out = client;
  signed_out.credential = "not-a-token";
  auto refused = run(md::create_presence_challenge(signed_out, now_ms()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("401"));
}

TEST_F(MultiDeviceIntegration, TheSeededLinkReadsPendingForItsAccountOnly) {
  auto link = seed_link(*server, session.device_id);
  ASSERT_TRUE(link) << outcome(link);
  auto status = run(md::fetch_device_link_status(client, link->link_id));
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(status->link_id, link->link_id);
  EXPECT_EQ(status->state, wire::LinkState::pending);
  EXPECT_EQ(status->expires_at_ms.ms, link->expires_at_ms);
  // No device has answered the link yet, so a pending link names no target.
  EXPECT_FALSE(status->target_device_id.has_value());

  auto stranger = mint_session(*server);
  ASSERT_TRUE(stranger);
  // The stranger's own token is valid, but the link belongs to another account. The answer is 404,
  // not a refusal that would confirm that the link exists.
  auto hidden = run(md::fetch_device_link_status(client_of(*stranger), link->link_id));
  ASSERT_FALSE(hidden);
  EXPECT_THAT(hidden.error().to_string(), ::testing::HasSubstr("404"));
}

// Each side numbers its own frames from 1, and a poll names the last peer frame already seen.
// Polling after 0 returns frame 1, and polling after 1 returns frame 2 only. The steps build on
// each other, so their order matters.
TEST_F(MultiDeviceIntegration, TheIssuerRelaysFramesWithTheTarget) {
  auto link = seed_link(*server, session.device_id);
  ASSERT_TRUE(link) << outcome(link);
  auto code = md::parse_manual_link_code(link->link_code);
  ASSERT_TRUE(code) << outcome(code);
  const auto capability_hash = digest_from_text(link->capability_hash);
  const auto origin_hash = digest_from_text(link->origin_hash);
  // Different lengths and fill bytes make a swapped or truncated frame show up in the comparisons.
  const Bytes message_1(32, 0x11), message_2(267, 0x22), message_3(163, 0x33);

  auto target_first = run(md::send_target_relay_frame(*code, 1, message_1, now_ms()));
  ASSERT_TRUE(target_first) << outcome(target_first);
  // The reply to a send carries the other side's frames, not the one just sent, and the issuer has
  // sent none so far.
  EXPECT_THAT(target_first->frames, ::testing::IsEmpty());

  auto issuer_polled = run(md::poll_issuer_relay(client, link->link_id, 0, capability_hash,
                                                 origin_hash, now_ms()));
  ASSERT_TRUE(issuer_polled) << outcome(issuer_polled);
  EXPECT_EQ(issuer_polled->frames, (Frames{{1, message_1}}));
  EXPECT_EQ(issuer_polled->expires_at_ms, link->expires_at_ms);

  auto issuer_sent = run(md::send_issuer_relay_frame(client, link->link_id, 1, message_2,
                                                     capability_hash, origin_hash, now_ms()));
  ASSERT_TRUE(issuer_sent) << outcome(issuer_sent);
  // Frame 1 comes back although the issuer has polled it already: reading does not use a frame up.
  EXPECT_EQ(issuer_sent->frames, (Frames{{1, message_1}}));

  auto target_polled = run(md::poll_target_relay(*code, 0, now_ms()));
  ASSERT_TRUE(target_polled) << outcome(target_polled);
  // The issuer's frame is number 1 as well, next to the target's frame 1, because the two
  // directions count separately.
  EXPECT_EQ(target_polled->frames, (Frames{{1, message_2}}));

  auto target_second = run(md::send_target_relay_frame(*code, 2, message_3, now_ms()));
  ASSERT_TRUE(target_second) << outcome(target_second);
  auto issuer_after_1 = run(md::poll_issuer_relay(client, link->link_id, 1, capability_hash,
                                                  origin_hash, now_ms()));
  ASSERT_TRUE(issuer_after_1) << outcome(issuer_after_1);
  EXPECT_EQ(issuer_after_1->frames, (Frames{{2, message_3}}));

  auto stranger = mint_session(*server);
  ASSERT_TRUE(stranger);
  // The link id and both hashes are the right ones, so what differs from the accepted polls above
  // is the client making the call.
  auto refused = run(md::poll_issuer_relay(client_of(*stranger), link->link_id, 0,
                                           capability_hash, origin_hash, now_ms()));
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace integration_test
