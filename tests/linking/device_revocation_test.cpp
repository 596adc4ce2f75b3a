// The revocation of another device against a scripted server: the refusals before anything is
// posted, the request's body and headers, and how each answer is read.

#include "backend/linking/device_revocation.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "delivery/loopback_server.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/wire/value.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
namespace dt = device_trust;

const Uuid kMe = Uuid::parse("e1000000-0000-4000-8000-000000000001").value();
const Uuid kAccount = Uuid::parse("a1000000-0000-4000-8000-000000000001").value();
const Uuid kChallenge = Uuid::parse("c1000000-0000-4000-8000-000000000001").value();
// In milliseconds, and used for both the clock and the challenge's issue time, so the signed time
// can be compared exactly.
constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::string_view kChallengePath = "/v2/account/presence-challenge";
const chain_test::TestDevice kLaptop = chain_test::test_device(2);
const chain_test::TestDevice kTablet = chain_test::test_device(3);
const chain_test::TestDevice kPhone = chain_test::test_device(4);

std::string revoke_path(const Uuid& device) {
  return "/v2/account/devices/" + device.to_string() + "/revoke";
}

class RevocationTest : public LinkingTest {
 protected:
  // Leaves an identity, an account and a server that accepts the revocation, but nothing pinned;
  // each test pins the roster it needs.
  void SetUp() override {
    make_own_device(kMe);
    save_own_account(kAccount);
    clock_.set(kNow);
    script_answer({200, boundary_reply()});
  }

  // A store of its own, named `name`, with this device's identity and account and nothing
  // pinned.
  void use_store_of(const std::string& name) {
    // A store for each row keeps one row's pins, or its deleted snapshot, from reaching the next.
    store_ = new_device_store(name);
    ASSERT_TRUE(sync::ensure_device_identity(store_, kMe, pickle_key_, random_));
    ASSERT_TRUE(store::save_local_account(store_, {kAccount, kMe, "Me"}));
    // The flag speaks of the store just left, so it is cleared along with the switch.
    pinned_was_set_ = false;
  }

  // Just well formed enough to be read as a boundary; the head hash "x" matches no pinned head.
  static std::string boundary_reply() {
    return R"({"boundary":{"sequence":3,"head_hash":"x","revocation_epoch":1,"committed_at":null}})";
  }

  // The challenge is answered at `issued_at`, after `on_challenge`; the revocation with
  // `answer`; everything else is refused.
  void script_answer(Reply answer, std::int64_t issued_at = kNow,
                     std::function<void()> on_challenge = {}) {
    // Captured by value, since the handler is called long after script_answer has returned. The
    // final 500 also meets the trust refresh, so even an accepted revocation ends in an error in
    // these tests.
    server_.set_handler([=](const ReceivedRequest& request) -> Reply {
      if (request.target == kChallengePath) {
        // Runs before the reply is returned, while the client is still waiting, so whatever it
        // changes is in place when the client goes on.
        if (on_challenge) on_challenge();
        return {200, presence_challenge_reply(kChallenge, issued_at)};
      }
      if (request.target.ends_with("/revoke")) return answer;
      return {500, "refused"};
    });
  }

  // run_worker_task gives an empty optional when the task ends without an outcome; that becomes a
  // text of its own, which no row expects.
  DeviceListLoad revoke(const Uuid& target) {
    auto outcome = backend::run_worker_task(revoke_account_device(
        {store_, "token-1", pickle_key_, kMe, target}, manual_services(server_.origin())));
    if (!outcome) return std::unexpected(std::string("the revocation ended by a fault"));
    return std::move(*outcome);
  }

  // Counts over everything the server has received since the test began, so a row has to compare
  // counts from before and after.
  std::size_t requests_to(std::string_view target) const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server_.requests()) count += request.target == target;
    return count;
  }
  std::size_t revoke_posts() const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server_.requests()) {
      count += request.target.ends_with("/revoke");
    }
    return count;
  }

  test::TestPki pki_;
  // Declared after `pki_`, which it is built from, as members are initialised in order of
  // declaration. It refuses everything until SetUp scripts it.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
};

TEST_F(RevocationTest, RefusalsComeBeforeAnythingIsPosted) {
  // `challenges` tells how far the client got: 0 when it stopped on its local state, 1 when it had
  // asked for a challenge and refused only afterwards.
  struct Row {
    std::string name;
    std::function<void()> set_up;
    Uuid target;
    std::string text;
    std::size_t challenges;
  };
  const std::vector<Row> rows{
      {"its own id", [this] { pin_own_chain({kLaptop}); }, kMe,
       "sibling revocation cannot target the current device", 1},
      {"a device not in the roster", [this] { pin_own_chain({kLaptop}); }, kPhone.id,
       "revocation target is not in the verified roster", 1},
      {"a revoked device", [this] { pin_own_chain({kLaptop}, {kTablet}); },
       kTablet.id, "revocation requires active devices", 1},
      {"nothing pinned", [] {}, kLaptop.id,
       "verified device roster is unavailable", 0},
      {"no snapshot",
       [this] {
         // The chain is pinned first, so the roster is there and the refusal comes from the
         // missing identity and not from the roster.
         pin_own_chain({kLaptop});
         auto connection = store::sqlite::Connection::open(store_.path);
         ASSERT_TRUE(connection);
         ASSERT_TRUE(connection->execute("DELETE FROM crypto_state"));
       },
       kLaptop.id, "local device identity is unavailable", 0},
      {"a challenge outside its window",
       [this] {
         pin_own_chain({kLaptop});
         // One hour, 3'600'000 ms, before the clock's time. This replaces the good script that the
         // loop installs just before set_up.
         script_answer({200, boundary_reply()}, kNow - 3'600'000);
       },
       kLaptop.id, "user-presence challenge expiry is outside the accepted window", 1},
      {"a head moved while the challenge was asked for",
       [this] {
         pin_own_chain({kLaptop});
         // The pinned chain is swapped from the laptop's to the tablet's while the client waits
         // for its challenge. The refusal shows that the client checks the transition against the
         // roster again after the wait.
         script_answer({200, boundary_reply()}, kNow, [this] { pin_own_chain({kTablet}); });
       },
       kLaptop.id, "revocation transition is not bound to the verified roster", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_store_of(row.name);
    // Installed before set_up, because a row may put its own script in its place, and a script
    // left by an earlier row must not carry over.
    script_answer({200, boundary_reply()});
    const std::size_t challenges_before = requests_to(kChallengePath);
    const std::size_t posts_before = revoke_posts();
    row.set_up();
    auto revoked = revoke(row.target);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), row.text);
    EXPECT_EQ(requests_to(kChallengePath) - challenges_before, row.challenges);
    EXPECT_EQ(revoke_posts(), posts_before) << "nothing posted";
  }
}

TEST_F(RevocationTest, TheBodyExtendsThePinnedHeadAndCarriesOnlyTheBearer) {
  pin_own_chain({kLaptop});
  const crypto::TrustCheckpoint pinned = pinned_;
  // The post itself succeeds and is recorded by the server; the error comes from the later trust
  // refresh, which gets a 500.
  ASSERT_FALSE(revoke(kLaptop.id)) << "the refresh after it is refused";

  // Kept in a local because `post` is an iterator into it.
  const auto requests = server_.requests();
  const auto post = std::ranges::find(requests, revoke_path(kLaptop.id), &ReceivedRequest::target);
  ASSERT_NE(post, requests.end());
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(post->headers.at("content-type"), "application/json");
  EXPECT_FALSE(post->headers.contains("x-link-capability"));
  EXPECT_FALSE(post->headers.contains("x-bootstrap-credential"));

  auto body = wire::parse_value(post->body);
  ASSERT_TRUE(body);
  // A member that is absent or not a string gives an empty text, so the checks below fail instead
  // of reading through a null pointer.
  const auto member = [&](std::string_view key) {
    const wire::Value* value = body->find(key);
    const std::string* text = value ? value->get_if<std::string>() : nullptr;
    return text ? *text : std::string();
  };
  const std::string transition_text = member("transition_body");
  const std::string signature_text = member("transition_signature");
  const std::string presence_text = member("presence_signature");
  auto encoded = base64_decode(transition_text, Base64::url_unpadded);
  ASSERT_TRUE(encoded);
  auto transition = dt::decode_trust_transition(*encoded);
  ASSERT_TRUE(transition);
  EXPECT_EQ(transition->action, dt::TransitionAction::Revoke);
  // The transition is one step past the pinned head while the request names the head itself: with
  // 2 pinned, the transition carries 3 and expected_sequence stays 2. The epoch moves in the same
  // way.
  EXPECT_EQ(transition->sequence, pinned.sequence + 1);
  EXPECT_EQ(transition->revocation_epoch, pinned.revocation_epoch + 1);
  EXPECT_EQ(transition->parent_hash, pinned.head_hash);
  EXPECT_EQ(transition->reason, 1);
  EXPECT_EQ(transition->admit_binding, dt::Digest32{});
  EXPECT_EQ(transition->actor_device_id, kMe);
  EXPECT_EQ(transition->subject_device_id, kLaptop.id);
  // revoke passes only the target's id, so this key has to come from the pinned roster.
  EXPECT_EQ(transition->subject_signing_key, kLaptop.signing_key);
  EXPECT_EQ(transition->issued_at_ms, static_cast<std::uint64_t>(kNow));

  Uuid key;
  // The idempotency key is not a separate value: it is the 16 bytes at offsets 254 to 269 of the
  // encoded transition, so the signature covers it too.
  std::copy_n(encoded->begin() + 254, 16, key.bytes.begin());
  // Compared as a whole text, which fixes the order and spacing of the members as well as their
  // values. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(post->body,
            fmt::format(R"({{"idempotency_key":"{}","expected_sequence":{},"expected_head_hash":"{}",)"
                        R"("expected_revocation_epoch":{},"transition_body":"{}",)"
                        R"("transition_signature":"{}","challenge_id":"{}",)"
                        R"("presence_signature":"{}","reason":"deactivate"}})",
                        key.to_string(), pinned.sequence, b64(pinned.head_hash),
                        pinned.revocation_epoch, transition_text, signature_text,
                        kChallenge.to_string(), presence_text));

  // The presence signature is over the challenge's 32 bytes as they came.
  std::array<std::uint8_t, 32> message{};
  // Must match the bytes that presence_challenge_reply puts into its challenge.
  message.fill(0x42);
  auto presence = base64_decode(presence_text, Base64::url_unpadded);
  ASSERT_TRUE(presence);
  // Checked with the actor key named in the transition, so both signatures must come from the same
  // device.
  EXPECT_TRUE(dt::verify_ed25519(transition->actor_signing_key, message, *presence));
}

TEST_F(RevocationTest, EachAnswerIsReadInItsOrder) {
  struct Row {
    std::string name;
    Reply answer;
    std::string text;
  };
  // The 409 row carries a boundary member and is still a plain rejection: the status is judged
  // before the body. The oversized body fails under the call's own name, as it is never read in
  // full.
  const std::vector<Row> rows{
      {"200 without a boundary", {200, R"({"committed":true})"},
       "device revocation response omitted boundary"},
      {"a body that is no JSON", {200, "<html>ok</html>"}, "decode device revocation response"},
      {"a malformed boundary", {200, R"({"boundary":{"sequence":"three"}})"},
       "decode device revocation boundary"},
      {"409", {409, R"({"boundary":{}})"}, "device revocation rejected"},
      {"503", {503, ""}, "device revocation rejected"},
      {"an answer too large to read", {200, std::string(64 * 1024, ' ')}, "revoke account device"},
      // The boundary is read, then the trust refresh runs, which this server refuses.
      {"a good boundary", {200, boundary_reply()}, "account trust chain rejected"},
  };
  // Pinned once for all rows, which works because none of them gets as far as a successful refresh
  // that could change the roster.
  pin_own_chain({kLaptop});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_answer(row.answer);
    const std::size_t before = server_.requests().size();
    auto revoked = revoke(kLaptop.id);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), row.text);
    const auto requests = server_.requests();
    // Looks only at this row's requests. The challenge and the revocation are not sent with GET,
    // so a GET marks the trust refresh, which must run only after a boundary has been read.
    const bool refreshed = std::any_of(requests.begin() + before, requests.end(),
                                       [](const ReceivedRequest& r) { return r.method == "GET"; });
    EXPECT_EQ(refreshed, row.text == "account trust chain rejected") << "a trust refresh ran";
  }
}

}  // namespace
}  // namespace linking_test
