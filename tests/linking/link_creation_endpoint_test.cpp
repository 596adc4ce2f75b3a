// The devserver's link creation: what it accepts, what it refuses with which status (and the
// phrase the client turns that status into), and presence challenges that serve one request
// of the device they were issued to.

#include <gmock/gmock.h>
#include <sodium.h>

#include <functional>

#include "backend/linking/device_link_creation.hpp"
#include "devserver/devserver_api.hpp"
#include "linking_fixture.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/records/device_links.hpp"

namespace linking_test {
namespace {

using namespace zb;
namespace dt = device_trust;

// The message is kept as the 32 decoded bytes, because the presence signature is made over those
// and not over their base64url text.
struct Challenge {
  Uuid id;
  Bytes message;
};

// Each test talks to a freshly started devserver whose account has one admitted device. The usual
// path is challenge_for(), then valid_request(), which signs the challenge, then create(), with a
// test spoiling one field in between.
class LinkCreationEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks must be on because the refusal table moves the server's clock through one of them.
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    auto minted = test::mint_session(*server_);
    ASSERT_TRUE(minted) << minted.error().to_string();
    issuer_ = *minted;
    // The signing key is bound to the device id the server minted for the session, so the bearer
    // token and the genesis speak for the same device.
    device_ = test::signing_device(issuer_.device_id, 7);
    const auto genesis = test::signed_genesis(issuer_.account_id, device_);
    auto posted = test::post(*server_, "/v2/account/trust/genesis", test::genesis_body(genesis),
                             issuer_.access_token);
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : "not sent");
    // Mirrors the server's head after the genesis: sequence 1, its hash, revocation epoch 0. No
    // test here posts another transition, so it stays current.
    head_ = {issuer_.account_id, 1, dt::transition_hash(genesis), 0};
  }

  // A fatal assertion cannot be used in a function that returns a value. Failures are recorded
  // with EXPECT and an empty challenge is returned.
  Challenge challenge_for(const test::MintedSession& session) {
    auto reply = test::post(*server_, "/v2/account/presence-challenge", "{}", session.access_token);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "not sent");
    if (!reply) return {};
    auto challenge = wire::read<wire::PresenceChallenge>(reply->body);
    EXPECT_TRUE(challenge) << reply->body;
    if (!challenge) return {};
    return {challenge->challenge_id,
            multi_device::decode_base64url_exact(challenge->message, 32).value()};
  }

  // A request for a new link that the server accepts, answering `challenge`.
  wire::LinkCreateRequest valid_request(const Challenge& challenge) {
    // Draws a new link id and capability on every call, so two requests built on one challenge
    // differ in everything but the challenge. Only the capability's hash is sent.
    wire::LinkCreateRequest request;
    request.link_id = Uuid::random(random_);
    dt::Secret32 capability;
    random_.fill(capability.bytes);
    request.capability_hash =
        b64(dt::capability_hash(head_.account_id, request.link_id, capability.view()));
    request.origin_hash = b64(dt::origin_hash(server_->origin()).value());
    request.expected_sequence = head_.sequence;
    request.expected_head_hash = b64(head_.head_hash);
    request.expected_revocation_epoch = head_.revocation_epoch;
    request.challenge_id = challenge.id;
    dt::Signature64 signature{};
    // The signature covers the challenge alone. A test can therefore change any other field
    // afterwards without spoiling the proof of presence. No length is asked for, as an Ed25519
    // signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, challenge.message.data(),
                         challenge.message.size(), device_.secret_key.data());
    request.presence_signature = b64(signature);
    return request;
  }

  Result<net::HttpResponse> create(const wire::LinkCreateRequest& request,
                                   const std::string& bearer, std::string_view lifetime = "120") {
    // The writer puts a lifetime of 120 into the body, so other values are swapped into the
    // finished text: "0" gives "expires_in_seconds":0. If the writer's spelling changed, find()
    // would return npos and replace() would throw, not quietly send 120.
    std::string body = wire::write_link_create_request(request, random_);
    const std::string fixed = R"("expires_in_seconds":120)";
    body.replace(body.find(fixed), fixed.size(),
                 fmt::format(R"("expires_in_seconds":{})", lifetime));
    return test::post(*server_, "/v2/device-links", std::move(body), bearer);
  }
  Result<net::HttpResponse> create(const wire::LinkCreateRequest& request) {
    return create(request, issuer_.access_token);
  }

  std::unique_ptr<test::DevserverProcess> server_;
  test::MintedSession issuer_;
  test::SigningDevice device_;
  crypto::TrustCheckpoint head_;
  SeededRandom random_{5};
};

TEST_F(LinkCreationEndpoint, ACreatedLinkIsPendingAtTheAccountsHead) {
  const auto request = valid_request(challenge_for(issuer_));
  // Taken before the request is sent, so that the expiry is checked against a time no later than
  // the link's creation.
  const std::int64_t before = test::now_ms();
  auto reply = create(request);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(reply->status, 201u) << reply->body;
  auto created =
      multi_device::read_endpoint_reply<wire::DeviceLinkCreated>(*reply, linking::kCreateLinkCall);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->link_id, request.link_id);
  EXPECT_EQ(created->state, wire::LinkState::pending);
  EXPECT_EQ(created->trust, (wire::TrustSummary{1, b64(head_.head_hash), 0}));
  auto expires = linking::check_created_link(*created, request.link_id, head_, before);
  ASSERT_TRUE(expires) << expires.error().to_string();

  auto status =
      test::get(*server_, "/v2/device-links/" + request.link_id.to_string(), issuer_.access_token);
  ASSERT_TRUE(status && status->status == 200);
  auto summary = wire::read<wire::DeviceLinkSummary>(status->body);
  ASSERT_TRUE(summary) << status->body;
  EXPECT_EQ(summary->state, wire::LinkState::pending);
  // The status must show the same expiry that was worked out from the creation reply.
  EXPECT_EQ(summary->expires_at_ms.ms, *expires);
}

TEST_F(LinkCreationEndpoint, RefusalsNameTheirCause) {
  // Two different outsiders: the stranger has an account of its own, while the unadmitted device
  // belongs to the issuer's account but is not in its trust chain.
  auto stranger = test::mint_session(*server_);
  ASSERT_TRUE(stranger);
  auto unadmitted = test::mint_session(*server_, "?account_id=" + issuer_.account_id.to_string());
  ASSERT_TRUE(unadmitted);
  const Challenge used = challenge_for(issuer_);
  const auto taken = valid_request(used);
  // This success spends the challenge and occupies the link id, which the reused_challenge and
  // reused_link_id rows depend on.
  ASSERT_EQ(create(taken).value().status, 201u);

  struct Row {
    std::string name;
    std::function<Result<net::HttpResponse>()> send;
    unsigned status;
  };
  // The rows send from lambdas, so each fetches its challenge only when its turn comes. A problem
  // with the challenge, signature or device gives 403, a conflict with the head or an existing
  // link 409, and an unacceptable value 400.
  const std::vector<Row> rows = {
      {"reused_challenge", [&] { return create(valid_request(used)); }, 403},
      {"another_devices_challenge", [&] { return create(valid_request(challenge_for(*stranger))); },
       403},
      {"bad_presence_signature",
       [&] {
         auto request = valid_request(challenge_for(issuer_));
         // Swaps one letter for another of the base64url alphabet, so the field keeps its length
         // and still decodes, and only the verification can fail.
         request.presence_signature[3] = request.presence_signature[3] == 'A' ? 'B' : 'A';
         return create(request);
       },
       403},
      {"moved_head",
       [&] {
         auto request = valid_request(challenge_for(issuer_));
         // Expects sequence 2 while the server is at 1. The head hash stays right, so the number
         // alone causes the conflict.
         request.expected_sequence += 1;
         return create(request);
       },
       409},
      {"another_head_hash",
       [&] {
         auto request = valid_request(challenge_for(issuer_));
         request.expected_head_hash = b64(Bytes(32, 0x33));
         return create(request);
       },
       409},
      {"reused_link_id",
       [&] {
         auto request = valid_request(challenge_for(issuer_));
         request.link_id = taken.link_id;
         return create(request);
       },
       409},
      {"foreign_origin_hash",
       [&] {
         auto request = valid_request(challenge_for(issuer_));
         request.origin_hash = b64(dt::origin_hash("https://other.example.org").value());
         return create(request);
       },
       400},
      {"lifetime_0",
       [&] { return create(valid_request(challenge_for(issuer_)), issuer_.access_token, "0"); },
       400},
      {"lifetime_121",
       [&] { return create(valid_request(challenge_for(issuer_)), issuer_.access_token, "121"); },
       400},
      {"unadmitted_device",
       [&] { return create(valid_request(challenge_for(*unadmitted)), unadmitted->access_token); },
       403},
      {"challenge_past_its_lifetime",
       [&] {
         // The challenge must be fetched before the clock moves, or it would be a fresh one. The
         // row stands last, so no other row runs on the moved clock.
         const Challenge old = challenge_for(issuer_);
         auto moved = test::post(*server_, "/test-hooks/clock?advance_ms=121000", "");
         EXPECT_TRUE(moved && moved->status == 200);
         return create(valid_request(old));
       },
       403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = row.send();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, row.status) << reply->body;
    // The client reports the same phrase for all of these statuses, which is why the status is
    // checked separately above.
    auto read = multi_device::read_endpoint_reply<wire::DeviceLinkCreated>(
        *reply, linking::kCreateLinkCall);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().outermost_phrase(), "device link rejected");
  }
}

// The 409 for the wrong head does not use up the challenge, so a corrected request may carry it
// again. The 201 does, and the third request gets a 403. Its link id is new, so the challenge is
// what refuses it.
TEST_F(LinkCreationEndpoint, AChallengeThatARefusedRequestCarriedServesOnce) {
  const Challenge challenge = challenge_for(issuer_);
  auto moved_head = valid_request(challenge);
  moved_head.expected_sequence += 1;
  EXPECT_EQ(create(moved_head).value().status, 409u);
  EXPECT_EQ(create(valid_request(challenge)).value().status, 201u);
  EXPECT_EQ(create(valid_request(challenge)).value().status, 403u);
}

TEST(ServerClockHook, ExistsOnlyBehindTheTestHooks) {
  for (const bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "with hooks" : "without hooks");
    auto server = test::DevserverProcess::start({.test_hooks = hooks, .data_dir = std::nullopt});
    ASSERT_TRUE(server) << server.error().to_string();
    const std::int64_t before = test::now_ms();
    auto moved = test::post(**server, "/test-hooks/clock?advance_ms=3600000", "");
    ASSERT_TRUE(moved) << moved.error().to_string();
    if (!hooks) {
      EXPECT_EQ(moved->status, 404u);
      // A 404 has no time to parse, so the run without hooks ends here, before the body is read as
      // a number.
      continue;
    }
    ASSERT_EQ(moved->status, 200u) << moved->body;
    // The reply is the server's time after the move.
    EXPECT_GE(std::stoll(moved->body), before + 3'600'000);
  }
}

}  // namespace
}  // namespace linking_test
