// The approval on the issuing device against a scripted server: the claim checks in their
// order, the claim wait's deadline on a manual clock, the ADMIT and the request it posts, and
// the device limit that refuses before anything is prepared.

#include "backend/linking/link_approval.hpp"

#include <gmock/gmock.h>

#include <mutex>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "delivery/loopback_server.hpp"
#include "key_setup_fixture.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "trust-chain/chain_builder.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/wire/records/session.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using ::testing::ElementsAre;

const Uuid kAccount = Uuid::parse("a4000000-0000-4000-8000-000000000004").value();
// The clock is set to this value in milliseconds, and the expiries in these tests are offsets from
// it: kStart + 60'000 is a link with a minute left.
constexpr std::int64_t kStart = 1'797'000'000'000;
// Compared with the outcome's text character for character, so a change to the wording of the
// refusal has to be made here too.
constexpr std::string_view kDeviceLimit = "device limit reached or target identity already exists";

// What the status of a claimed link shows; an empty member is left out of the summary.
struct ClaimFields {
  // The device id is plain UUID text. The other three carry bytes as unpadded base64url: the
  // 114-byte bundle, the 32-byte transcript hash and the 64-byte PoP.
  std::optional<std::string> target_device_id;
  std::optional<std::string> target_bundle;
  std::optional<std::string> transcript_hash;
  std::optional<std::string> target_pop;
};

// The values go into the JSON without escaping. That holds for UUIDs, base64url text and the state
// names used here, but not for text containing quotes or backslashes.
std::string summary_json(const Uuid& link_id, std::int64_t expires_at_ms,
                         const ClaimFields& claim, std::string_view state = "claimed") {
  std::string members;
  const auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    // Each present member brings its own leading comma and lands after the fixed "sas" member, so
    // the object stays valid JSON with none, some or all four of them.
    if (value) members += fmt::format(R"(,"{}":"{}")", name, *value);
  };
  add("target_device_id", claim.target_device_id);
  add("target_bundle", claim.target_bundle);
  add("transcript_hash", claim.transcript_hash);
  add("target_pop", claim.target_pop);
  return fmt::format(
      R"({{"link_id":"{}","state":"{}","expires_at_ms":{},"target_name":"","target_platform":"","sas":""{}}})",
      link_id.to_string(), state, expires_at_ms, members);
}

// Records every draw, so that a test can find the bytes an ADMIT took from the random seam.
class RecordingRandom final : public RandomSource {
 public:
  // One call makes one entry, whatever its size. A search for some bytes therefore succeeds only
  // if they were drawn by themselves in a single call, not as part of a longer one.
  void fill(std::span<std::uint8_t> out) override {
    inner_.fill(out);
    std::lock_guard lock(mutex_);
    draws_.emplace_back(out.begin(), out.end());
  }
  // Hands out a copy made under the lock, so the caller can search it without holding up further
  // draws.
  std::vector<md::Bytes> draws() const {
    std::lock_guard lock(mutex_);
    return draws_;
  }

 private:
  SeededRandom inner_{64};
  mutable std::mutex mutex_;
  std::vector<md::Bytes> draws_;
};

// SetUp plays a whole handshake, so each test starts at the point where the new device has made
// its claim. A test scripts the server's replies, runs approve() and then looks at the outcome,
// the recorded waits and the requests the server saw.
class LinkApprovalTest : public LinkingTest {
 protected:
  // The order matters: the account and its pinned genesis must exist, and the code must have its
  // capability, origin and link id, before the handshake is played from code_ and pinned_. The
  // good claim is derived last, from the played link.
  void SetUp() override {
    make_own_device(Uuid::random(random_));
    save_own_account(kAccount);
    pin_own_genesis();
    clock_.set(kStart);
    random_.fill(code_.capability.bytes);
    code_.origin = server_.origin();
    code_.link_id = Uuid::random(random_);
    link_.emplace(play_handshake(code_, pinned_, kStart + 60'000, kStart, random_));
    good_ = claim_of(*link_);
  }

  // The claim of the played link, as its new device makes it.
  static ClaimFields claim_of(const PlayedHandshake& link) {
    const dt::DeviceBundle& bundle = link.target.identity;
    // The PoP signs a hash over both the transcript hash and the bundle hash, so it fits only this
    // handshake and this exact bundle.
    const auto pop = crypto::sign_with_device_identity(
        link.target_state, dt::target_pop_hash(link.transcript_hash, dt::bundle_hash(bundle)));
    return {bundle.device_id.to_string(), b64(dt::encode_device_bundle(bundle)),
            b64(link.transcript_hash), b64(pop.value())};
  }

  // This expiry is the issuer's own record of the link and is separate from the one in the status
  // summary. The expiry test passes kStart + 1'000 here while its summary still says kStart +
  // 60'000, and the wait ends at +1'000.
  LinkApprovalInput approval_input(std::int64_t expires_at_ms = kStart + 60'000) const {
    IssuedDeviceLink issued{SecretText("MD1-code"), code_.link_id, code_.capability, expires_at_ms};
    return {store_, "issuer-token", issued, pickle_key_, device_id_};
  }

  // One attempt on the played link's handshake; a failure puts the handshake back.
  std::optional<LinkApprovalOutcome> approve(const LinkingServices& services,
                                             std::int64_t expires_at_ms = kStart + 60'000) {
    // The worker takes the issuer's handshake by move. The outer result tells whether it ended
    // without a fault, the inner one whether the link was approved.
    auto outcome = run_link_approval_worker(approval_input(expires_at_ms), std::move(link_->issuer),
                                            std::nullopt, services);
    EXPECT_TRUE(outcome) << "the approval ended by a fault";
    // Putting the handshake back is what lets a table of refusals run on one played link. After a
    // success it is not restored, so approve() cannot be called again on the same link. The
    // error's text and retry stay readable for the caller.
    if (outcome && !*outcome) link_->issuer = std::move(outcome->error().handshake);
    return outcome;
  }

  std::string status_target() const { return "/v2/device-links/" + code_.link_id.to_string(); }

  // Holds the requests of the whole test in order of arrival, not just those of the last
  // approve(). Tests that call approve() in a loop compare counts before and after instead.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const ReceivedRequest& request : server_.requests()) {
      seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }

  test::TestPki pki_;
  // Answers 500 until a test sets its own handler, so an unscripted request cannot pass for a good
  // reply. It must be declared after pki_, since members are initialised in declaration order and
  // this one uses pki_.loopback().
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
  md::ManualLinkCode code_{"", kAccount, {}, {}};
  std::optional<PlayedHandshake> link_;
  ClaimFields good_;
};

// The change is applied to a fresh copy of the good claim, and text is the exact error expected
// from it.
struct ClaimCase {
  std::string name;
  std::function<void(ClaimFields&)> change;
  std::string text;
};

// Each row spoils one thing and leaves the rest of the claim good, so the text identifies the
// check that refused.
TEST_F(LinkApprovalTest, EachClaimCheckRefusesAtOnceWithItsText) {
  const dt::DeviceBundle& bundle = link_->target.identity;
  const md::Bytes encoded = dt::encode_device_bundle(bundle);
  dt::DeviceBundle other_keys = bundle;
  // One flipped bit in the fallback key leaves the device id, the length and the leading bytes as
  // they were, so the bundle still decodes and is caught only by its hash.
  other_keys.fallback_key[0] ^= 0x01;
  const auto pop_bytes = base64_decode(good_.target_pop.value(), Base64::url_unpadded).value();
  // 64 bytes encode to 86 characters, and "==" fills them up to 88, the ordinary padded form. The
  // unpadded decoder must refuse it, and the row takes its expected text from that decoder.
  const std::string padded_pop = b64(pop_bytes) + "==";
  const std::vector<ClaimCase> cases = {
      {"no target bundle", [](ClaimFields& claim) { claim.target_bundle.reset(); },
       std::string(kNoTargetBundle)},
      {"a bundle of 113 bytes",
       [&](ClaimFields& claim) {
         claim.target_bundle = b64(md::Bytes(encoded.begin(), encoded.end() - 1));
       },
       std::string(kBundleNotCanonical)},
      {"a bundle of 115 bytes",
       [&](ClaimFields& claim) {
         md::Bytes longer = encoded;
         longer.push_back(0);
         claim.target_bundle = b64(longer);
       },
       std::string(kBundleNotCanonical)},
      {"a bundle beginning 00 02",
       [&](ClaimFields& claim) {
         md::Bytes version_2 = encoded;
         // The length stays at 114 bytes, so the refusal comes from the leading two bytes and not
         // from the size check.
         version_2[1] = 0x02;
         claim.target_bundle = b64(version_2);
       },
       std::string(kBundleNotCanonical)},
      {"a PoP of 63 bytes",
       [&](ClaimFields& claim) {
         // 63 bytes encode to 84 valid characters and decode without error, which leaves the
         // decoded length as the only thing wrong.
         claim.target_pop = b64(md::Bytes(pop_bytes.begin(), pop_bytes.end() - 1));
       },
       std::string(kInvalidBase64urlLength)},
      {"a padded PoP", [&](ClaimFields& claim) { claim.target_pop = padded_pop; },
       base64_decode(padded_pop, Base64::url_unpadded).error().outermost_phrase()},
      {"no target device id", [](ClaimFields& claim) { claim.target_device_id.reset(); },
       std::string(kClaimContradictsTranscript)},
      {"another target device id",
       [&](ClaimFields& claim) { claim.target_device_id = Uuid::random(random_).to_string(); },
       std::string(kClaimContradictsTranscript)},
      {"a bundle of another hash",
       [&](ClaimFields& claim) { claim.target_bundle = b64(dt::encode_device_bundle(other_keys)); },
       std::string(kClaimContradictsTranscript)},
      {"another transcript hash",
       [&](ClaimFields& claim) { claim.transcript_hash = b64(md::Bytes(32, 0x7E)); },
       std::string(kClaimContradictsTranscript)},
      {"a PoP that does not verify",
       [&](ClaimFields& claim) {
         md::Bytes flipped = pop_bytes;
         // The signature still decodes to 64 bytes and the other claim fields agree with the
         // transcript, so the refusal has to come from the verification itself.
         flipped[5] ^= 0x01;
         claim.target_pop = b64(flipped);
       },
       "invalid transition signature"},
  };
  for (const ClaimCase& row : cases) {
    SCOPED_TRACE(row.name);
    waits_.clear();
    ClaimFields claim = good_;
    row.change(claim);
    const std::string summary = summary_json(code_.link_id, kStart + 60'000, claim);
    // The handler refers to this row's summary, which dies with the iteration. Each pass therefore
    // installs a new handler before it sends anything.
    server_.set_handler([&](const ReceivedRequest&) { return Reply{200, summary}; });
    const std::size_t before = server_.requests().size();
    auto outcome = approve(manual_services(server_.origin()));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text, row.text);
    // No retry is offered, because the claim was refused before there was a prepared approval to
    // send again.
    EXPECT_FALSE(outcome->error().retry);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(server_.requests().size(), before + 1) << "one status fetch, nothing else";
  }
}

// A new device that went back cancelled the link: the wait ends at the first status that says
// so, claimed or not, long before the link's expiry.
TEST_F(LinkApprovalTest, TheClaimWaitEndsAtTheFirstStatusOfACancelledLink) {
  // Without the transcript hash the summary does not count as a claim, so the loop covers a link
  // cancelled before the claim and one cancelled after it.
  ClaimFields unclaimed = good_;
  unclaimed.transcript_hash.reset();
  for (const ClaimFields& claim : {unclaimed, good_}) {
    waits_.clear();
    const std::string summary =
        summary_json(code_.link_id, kStart + 60'000, claim, "cancelled");
    server_.set_handler([&](const ReceivedRequest&) { return Reply{200, summary}; });
    const std::size_t before = server_.requests().size();
    auto outcome = approve(manual_services(server_.origin()));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text, kLinkCancelledBeforeApproval);
    // No recorded wait means the approval did not sleep and poll again, although the link had a
    // full minute left.
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(server_.requests().size(), before + 1) << "one status fetch, nothing else";
  }
}

TEST_F(LinkApprovalTest, TheClaimWaitEndsAtTheFirstCheckAtOrAfterTheLinksExpiry) {
  // A summary that shows the PoP but no transcript hash is no claim yet, whatever its state.
  ClaimFields unclaimed = good_;
  unclaimed.transcript_hash.reset();
  const std::string summary = summary_json(code_.link_id, kStart + 60'000, unclaimed);
  server_.set_handler([&](const ReceivedRequest&) { return Reply{200, summary}; });
  auto outcome = approve(manual_services(server_.origin()), kStart + 1'000);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, kLinkExpiredBeforeApproval);
  // Checks at +0, +250, +500 and +750 wait; the one at +1000 ends it.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(4, kRelayPollInterval));
  // Four waits of 250 ms lie between five checks. The status is fetched once more at +1000 before
  // the wait gives up.
  EXPECT_EQ(requests(), std::vector<std::string>(5, "GET " + status_target()));
  // The clock stands exactly on the expiry, which shows that the deadline is inclusive: a check at
  // the expiry itself already ends the wait.
  EXPECT_EQ(clock_.now_ms(), kStart + 1'000);
}

TEST_F(LinkApprovalTest, ThePreparedApprovalPostsTheAdmitOfTheClaimedDevice) {
  const std::string summary = summary_json(code_.link_id, kStart + 60'000, good_);
  md::Bytes challenge(32);
  random_.fill(challenge);
  const Uuid challenge_id = Uuid::random(random_);
  const std::string challenge_reply = fmt::format(
      R"({{"challenge_id":"{}","message":"{}","issued_at":"{}","expires_at":"{}"}})",
      challenge_id.to_string(), b64(challenge), rfc3339(kStart), rfc3339(kStart + 120'000));
  // The claim and the challenge succeed and the approve request gets a 409. The approval thus runs
  // through all its preparation and then fails, which exposes the prepared ADMIT in the retry.
  server_.set_handler([&](const ReceivedRequest& request) {
    if (request.method == "GET") return Reply{200, summary};
    if (request.target == "/v2/account/presence-challenge") return Reply{200, challenge_reply};
    return Reply{409, "no"};
  });
  // Stands in for the fixture's random source in this one approval, so the recorded draws belong
  // to the approval and not to the set-up.
  RecordingRandom random;
  const LinkingServices services{server_.origin(), clock_, recording_sleeper(), random,
                                 credentials_};
  auto outcome = approve(services);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, kApproveLinkCall.rejected);
  ASSERT_TRUE(outcome->error().retry);
  const LinkApprovalRetry& retry = *outcome->error().retry;
  // The server turned the request down, so there is neither an approval answer nor a sealed
  // credential frame to carry into a retry.
  EXPECT_FALSE(retry.approval_answer);
  EXPECT_FALSE(retry.sealed_credential_frame);
  // The claim is fetched before a presence challenge is asked for, and the approval is posted
  // last.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + status_target(),
                                                  "POST /v2/account/presence-challenge",
                                                  "POST " + status_target() + "/approve"}));

  const ReceivedRequest posted = server_.requests().back();
  EXPECT_EQ(posted.headers.at("authorization"), "Bearer issuer-token");
  // Rebuilding the request from the retry must give the posted body byte for byte.
  EXPECT_EQ(posted.body, wire::write_link_approval_request(approval_request(retry)));
  const auto approval = wire::parse_value(posted.body).value();
  // Yields an empty string when the member is missing or is not a string, so a lacking field fails
  // the check that uses it without a null pointer being read.
  const auto text = [&](std::string_view key) {
    const wire::Value* member = approval.find(key);
    const std::string* value = member ? member->get_if<std::string>() : nullptr;
    return value ? *value : std::string();
  };
  const auto body = base64_decode(text("admit_transition_body"), Base64::url_unpadded).value();
  ASSERT_EQ(body.size(), dt::kTrustTransitionSize);
  const dt::TrustTransition admit = dt::decode_trust_transition(body).value();
  const dt::DeviceBundle own =
      crypto::local_identity_keys(read_device_identity(store_, pickle_key_, "none").value())
          .value();
  const dt::DeviceBundle& target = link_->target.identity;
  EXPECT_EQ(admit.action, dt::TransitionAction::Admit);
  EXPECT_EQ(admit.account_id, kAccount);
  // The ADMIT extends the pinned chain by one step: the next sequence number, the pinned head as
  // parent, and the same revocation epoch, since admitting a device revokes nothing.
  EXPECT_EQ(admit.sequence, pinned_.sequence + 1);
  EXPECT_EQ(admit.parent_hash, pinned_.head_hash);
  EXPECT_EQ(admit.revocation_epoch, pinned_.revocation_epoch);
  EXPECT_EQ(admit.actor_device_id, device_id_);
  EXPECT_EQ(admit.actor_signing_key, own.signing_key);
  EXPECT_EQ(admit.subject_device_id, target.device_id);
  EXPECT_EQ(admit.subject_signing_key, target.signing_key);
  EXPECT_EQ(admit.subject_olm_key, target.olm_key);
  // The transcript hash ties the ADMIT to this handshake, so it cannot stand for another link to
  // the same device.
  EXPECT_EQ(admit.admit_binding, link_->transcript_hash);
  // The claim was there at the first check, so the manual clock never moved from kStart.
  EXPECT_EQ(admit.issued_at_ms, static_cast<std::uint64_t>(kStart));
  // The range 254..270 leaves out its end, which makes 16 bytes. They must match one complete
  // draw.
  const md::Bytes idempotency(admit.idempotency_key.bytes.begin(),
                              admit.idempotency_key.bytes.end());
  EXPECT_THAT(random.draws(), ::testing::Contains(idempotency)) << "bytes 254..270 are drawn";
  EXPECT_EQ(retry.admit.transition, admit);

  // Both signatures are this device's, over the issuer-approval hash and the challenge.
  const auto issuer_approval = base64_decode(text("issuer_approval"), Base64::url_unpadded).value();
  const auto pop = base64_decode(good_.target_pop.value(), Base64::url_unpadded).value();
  dt::Signature64 pop_signature{};
  std::ranges::copy(pop, pop_signature.begin());
  // The issuer's signature covers the transcript, the PoP and the pinned head together, while the
  // presence signature covers the raw 32 challenge bytes.
  EXPECT_TRUE(dt::verify_ed25519(
      own.signing_key,
      dt::issuer_approval_hash(link_->transcript_hash, pop_signature, pinned_.head_hash),
      issuer_approval));
  EXPECT_TRUE(
      dt::verify_ed25519(own.signing_key, challenge,
                         base64_decode(text("presence_signature"), Base64::url_unpadded).value()));
  EXPECT_EQ(text("challenge_id"), challenge_id.to_string());
  EXPECT_EQ(retry.idempotency_key.to_string(), text("idempotency_key"));
  // The high four bits of byte 6 hold a UUID's version. This is the request's key, checked apart
  // from the one inside the ADMIT.
  EXPECT_EQ(retry.idempotency_key.bytes[6] >> 4, 4) << "a version-4 UUID";
}

TEST_F(LinkApprovalTest, AnAccountWithTwoActiveDevicesIsRefusedBeforeAnythingIsPrepared) {
  // A chain of another device's genesis that admits this device with its real keys.
  const dt::DeviceBundle own =
      crypto::local_identity_keys(read_device_identity(store_, pickle_key_, "none").value())
          .value();
  chain_test::TestDevice first = chain_test::test_device(1);
  // Uses this device's real id and public keys, so the stored chain matches the identity in the
  // store. Its third member can stay empty because `first` is the actor and this device only the
  // subject.
  chain_test::TestDevice self{device_id_, own.signing_key, {}, own.olm_key};
  chain_test::ChainBuilder builder(kAccount);
  builder.genesis(first).admit(first, self);
  auto roster = md::verify_trust_chain(builder.chain(), std::nullopt);
  ASSERT_TRUE(roster) << roster.error().to_string();
  const std::vector<wire::AccountDevice> devices{
      {first.id, "First", "linux", wire::DeviceState::active, {1'000}, std::nullopt, false},
      {device_id_, "Me", "linux", wire::DeviceState::active, {2'000}, std::nullopt, true}};
  // Puts the two-device chain in place of the genesis that SetUp pinned. The device list has to
  // name the same two devices as the roster.
  auto replaced = store::replace_trust_state(store_, pinned_, *roster, devices, builder.chain());
  ASSERT_TRUE(replaced) << replaced.error().to_string();

  // The claim itself is good, which leaves the device limit as the reason for the refusal.
  const std::string summary = summary_json(code_.link_id, kStart + 60'000, good_);
  server_.set_handler([&](const ReceivedRequest&) { return Reply{200, summary}; });
  auto outcome = approve(manual_services(server_.origin()));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, kDeviceLimit);
  EXPECT_FALSE(outcome->error().retry);
  // The single GET shows that neither a presence challenge nor an approval was requested.
  EXPECT_THAT(requests(), ElementsAre("GET " + status_target()));
}

}  // namespace
}  // namespace linking_test
