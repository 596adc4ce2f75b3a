// The account trust, device list and user-presence challenge endpoints of the devserver: the
// genesis a device signs itself, the chain and device list that the client verifies with its
// own chain rules, and the challenge window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "devserver/devserver_api.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/transition_wire.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/wire/datetime.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::test {
namespace {

namespace dt = device_trust;
using ::testing::HasSubstr;

// The chain link digest written out: SHA-256 over the label's u16 length and bytes, then the
// encoding and the signature, each behind its u32 length, all big-endian.
std::array<std::uint8_t, 32> hand_transition_hash(const dt::SignedTransition& signed_transition) {
  const std::string label = "MDTP1/transition-hash";
  const Bytes encoded = dt::encode_trust_transition(signed_transition.transition);
  // The high byte of the u16 length is a constant 0, which holds for a label shorter than 256
  // bytes; this one has 21, so the input starts with 0, 21.
  Bytes input = {0, static_cast<std::uint8_t>(label.size())};
  input.insert(input.end(), label.begin(), label.end());
  for (const std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(encoded),
        std::span<const std::uint8_t>(signed_transition.signature)}) {
    const auto size = static_cast<std::uint32_t>(part.size());
    // Writes the most significant byte first: a 64-byte signature is preceded by 0, 0, 0, 64.
    for (int shift = 24; shift >= 0; shift -= 8)
      input.push_back(static_cast<std::uint8_t>(size >> shift));
    input.insert(input.end(), part.begin(), part.end());
  }
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  return digest;
}

// The body with the text of its string member `key` replaced by what `edit` makes of it.
std::string edit_member(std::string body, const std::string& key,
                        const std::function<std::string(const std::string&)>& edit) {
  // Relies on compact JSON without a space after the colon, on the member being present, and on a
  // value without escaped quotes, because the next quote is taken as its end.
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t start = body.find(opening) + opening.size();
  const std::size_t end = body.find('"', start);
  return body.replace(start, end - start, edit(body.substr(start, end - start)));
}

// Starts a devserver and mints a session for each test, so a test begins with an account that has
// no chain and cannot see a genesis stored by another one.
class AccountTrustEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    auto minted = mint_session(*server);
    ASSERT_TRUE(minted) << minted.error().to_string();
    session = *minted;
    // The signing key is tied to the device id of the session. A genesis for a different device id
    // is refused with 403, so the two have to agree.
    device = signing_device(session.device_id, 7);
  }

  Result<net::HttpResponse> submit_genesis(const std::string& body) {
    return post(*server, "/v2/account/trust/genesis", body, session.access_token);
  }
  unsigned trust_status() {
    auto reply = get(*server, "/v2/account/trust?after_sequence=0", session.access_token);
    // A request that fails outright gives 0, so a lost connection cannot pass for the expected
    // 404.
    return reply ? reply->status : 0;
  }

  std::unique_ptr<DevserverProcess> server;
  MintedSession session;
  SigningDevice device;
};

// Follows one genesis through the creation reply, the chain query and the device list. The head
// hash is checked against the hand-computed digest once; later replies are compared with the
// creation reply.
TEST_F(AccountTrustEndpoints, GenesisStartsAChainThatTheClientVerifies) {
  EXPECT_EQ(trust_status(), 404u) << "no chain before the genesis";
  const dt::SignedTransition genesis = signed_genesis(session.account_id, device);
  auto reply = submit_genesis(genesis_body(genesis));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto created = wire::read<wire::TrustUpdateResponse>(reply->body);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->account_id, session.account_id);
  EXPECT_EQ(created->trust.sequence, 1u);
  EXPECT_EQ(created->trust.revocation_epoch, 0u);
  auto head = multi_device::decode_binary32(created->trust.head_hash);
  ASSERT_TRUE(head) << head.error().to_string();
  // The expected digest comes from the transition signed here, not from anything the server
  // returned, so a server that hashed other bytes would be noticed.
  EXPECT_EQ(*head, hand_transition_hash(genesis));

  // The whole chain from after_sequence 0, verified by the client's own rules.
  auto trust_reply = get(*server, "/v2/account/trust?after_sequence=0", session.access_token);
  ASSERT_TRUE(trust_reply);
  auto trust = wire::read<wire::TrustResponse>(trust_reply->body);
  ASSERT_TRUE(trust) << trust.error().to_string();
  ASSERT_EQ(trust->transitions.size(), 1u);
  auto received = multi_device::decode_trust_transition_wire(trust->transitions[0]);
  ASSERT_TRUE(received) << received.error().to_string();
  EXPECT_EQ(*received, genesis);
  // Views the single decoded transition as a chain of length one without copying it. The resulting
  // roster is used again below, when the device list is bound to it.
  auto roster = multi_device::verify_trust_chain(std::span(&*received, 1), std::nullopt);
  ASSERT_TRUE(roster) << roster.error().to_string();
  EXPECT_EQ(trust->account_id, session.account_id);
  EXPECT_EQ(trust->sequence, 1u);
  EXPECT_EQ(trust->head_hash, created->trust.head_hash);

  // Nothing after the head; the head is still named.
  auto suffix_reply = get(*server, "/v2/account/trust?after_sequence=1", session.access_token);
  ASSERT_TRUE(suffix_reply);
  auto suffix = wire::read<wire::TrustResponse>(suffix_reply->body);
  ASSERT_TRUE(suffix);
  // The parameter is exclusive: 0 returned the transition with sequence 1, while 1, the sequence
  // of the head itself, leaves nothing to send.
  EXPECT_TRUE(suffix->transitions.empty());
  EXPECT_EQ(suffix->head_hash, created->trust.head_hash);

  // A second device of the account is listed as incomplete until the chain admits it.
  auto second = mint_session(*server, "?account_id=" + session.account_id.to_string());
  ASSERT_TRUE(second);
  struct View {
    std::string name;
    std::string token;
    Uuid current;
  };
  // Asks for the same list with both tokens. Apart from the marker for the current device, the two
  // answers have to agree.
  for (const View& view :
       std::vector<View>{{"genesis device", session.access_token, session.device_id},
                         {"second device", second->access_token, second->device_id}}) {
    SCOPED_TRACE(view.name);
    auto devices_reply = get(*server, "/v2/account/devices", view.token);
    ASSERT_TRUE(devices_reply);
    ASSERT_EQ(devices_reply->status, 200u) << devices_reply->body;
    auto devices = wire::read<wire::DevicesResponse>(devices_reply->body);
    ASSERT_TRUE(devices) << devices.error().to_string();
    EXPECT_EQ(devices->account_id, session.account_id);
    EXPECT_EQ(devices->current_device_id, view.current);
    // Minting a second session must not move the chain, so the trust summary still equals the one
    // from the genesis.
    EXPECT_EQ(devices->trust, created->trust);
    // The indexes used below depend on the order of the list: the genesis device comes first and
    // the later one second, whichever token asks.
    ASSERT_EQ(devices->devices.size(), 2u);
    const wire::AccountDevice& first = devices->devices[0];
    EXPECT_EQ(first.device_id, session.device_id);
    EXPECT_EQ(first.state, wire::DeviceState::active);
    EXPECT_EQ(first.name, "Test laptop");
    EXPECT_EQ(first.platform, "linux");
    EXPECT_EQ(devices->devices[1].device_id, second->device_id);
    EXPECT_EQ(devices->devices[1].state, wire::DeviceState::incomplete);
    EXPECT_EQ(std::count_if(devices->devices.begin(), devices->devices.end(),
                            [](const wire::AccountDevice& d) { return d.current; }),
              1);
    // Together with the count of one this settles which entry is marked: for the second token the
    // first entry must not be current, so the mark has to be on the other.
    EXPECT_TRUE(first.current == (view.current == session.device_id));
    // The roster stems from a chain of one transition, yet the list names two devices. The client
    // has to accept that pair with the incomplete device present.
    auto bound = multi_device::bind_device_metadata(*roster, devices->devices);
    EXPECT_TRUE(bound) << bound.error().to_string();
  }
}

TEST_F(AccountTrustEndpoints, GenesisRefusesWhatDoesNotStartTheCallersChain) {
  // Signs again after the edit, so the signature fits the changed transition and the refusal must
  // come from its content. The forged case does the reverse: its content is right and its
  // signature is not.
  const auto edited = [&](const std::function<void(dt::TrustTransition&)>& edit,
                          const SigningDevice& signer) {
    dt::SignedTransition genesis = signed_genesis(session.account_id, signer);
    edit(genesis.transition);
    const Bytes encoded = dt::encode_trust_transition(genesis.transition);
    crypto_sign_detached(genesis.signature.data(), nullptr, encoded.data(), encoded.size(),
                         signer.secret_key.data());
    return genesis_body(genesis);
  };
  const auto unchanged = [](dt::TrustTransition&) {};
  // Starting point for the cases that change one text member of the body. The short signature
  // loses a whole group of four characters, so the rest is still decodable base64url and its
  // length is what is wrong: 86 characters for 64 bytes become 82 for 61.
  const std::string valid = genesis_body(signed_genesis(session.account_id, device));
  dt::SignedTransition forged = signed_genesis(session.account_id, device);
  // Flipping one bit keeps the length and the encoding valid, so the request gets as far as the
  // signature check.
  forged.signature[10] ^= 1;
  const std::string body_text = wire::write(wire::NoiseRelayFrame{});  // any other record
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string text;
  };
  // A properly signed genesis that names a foreign account or device gets 403. A body that cannot
  // be read, contradicts itself, fails verification or is another kind of transition gets 400. The
  // expected text tells cases with the same status apart.
  const std::vector<Case> cases = {
      {"another account",
       edited([](dt::TrustTransition& t) { t.account_id.bytes[0] ^= 1; }, device), 403,
       "another account"},
      {"another device",
       edited(unchanged, signing_device(Uuid::random(SystemRandom::instance()), 9)), 403,
       "not the calling device's"},
      {"forged signature", genesis_body(forged), 400, "does not verify"},
      {"admit instead",
       edited(
           [](dt::TrustTransition& t) {
             // Sequence, subject and binding change along with the action, so the transition
             // resembles a real admit at position 2 and is refused for its kind rather than for a
             // leftover genesis field.
             t.action = dt::TransitionAction::Admit;
             t.sequence = 2;
             t.subject_device_id.bytes[0] ^= 1;
             t.admit_binding.fill(1);
           },
           device),
       400, "not a genesis"},
      {"foreign idempotency key",
       edit_member(
           valid, "idempotency_key",
           [](const std::string&) { return Uuid::random(SystemRandom::instance()).to_string(); }),
       400, "idempotency_key"},
      {"padded transition body",
       edit_member(valid, "transition_body", [](const std::string& text) { return text + "="; }),
       400, "invalid unpadded base64url"},
      {"short signature",
       edit_member(valid, "transition_signature",
                   [](const std::string& text) { return text.substr(4); }),
       400, "transition_signature"},
      {"another record", body_text, 400, "unreadable request body"},
      {"not JSON", "genesis", 400, "unreadable request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = submit_genesis(c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status) << refused->body;
    EXPECT_THAT(refused->body, HasSubstr(c.text));
    // The cases share one server and account. A genesis stored by mistake would also change the
    // answers to the cases after it, so the chain is checked after each refusal.
    EXPECT_EQ(trust_status(), 404u) << "nothing was stored";
  }
}

TEST_F(AccountTrustEndpoints, TheSameGenesisAgainIsAnsweredAlikeAndAnotherConflicts) {
  const std::string body = genesis_body(signed_genesis(session.account_id, device));
  auto first = submit_genesis(body);
  auto repeated = submit_genesis(body);
  ASSERT_TRUE(first && repeated);
  ASSERT_EQ(first->status, 200u) << first->body;
  EXPECT_EQ(repeated->status, 200u);
  // Equal bodies mean that the retry reports the same sequence and head hash as the first request,
  // so a client that lost the first answer can send its request again.
  EXPECT_EQ(repeated->body, first->body);

  // Account and device stay the same; the last argument alone makes this a different genesis. Its
  // refusal must also leave the stored chain at one transition, which the query below confirms.
  auto rival = submit_genesis(genesis_body(signed_genesis(session.account_id, device, 0x77)));
  ASSERT_TRUE(rival);
  EXPECT_EQ(rival->status, 409u) << "a genesis with another idempotency key is another one";
  auto trust = get(*server, "/v2/account/trust?after_sequence=0", session.access_token);
  ASSERT_TRUE(trust);
  auto chain = wire::read<wire::TrustResponse>(trust->body);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->transitions.size(), 1u);
}

TEST_F(AccountTrustEndpoints, TheChainQueryNeedsADecimalAfterSequence) {
  // With a chain in place, a 404 for a missing one cannot hide how the query string itself is
  // judged.
  ASSERT_TRUE(submit_genesis(genesis_body(signed_genesis(session.account_id, device))));
  // Covers a missing, an empty, a non-numeric and a negative value, and 2^64, which is one more
  // than the largest 64-bit unsigned number.
  for (const std::string query : {"", "?after_sequence=", "?after_sequence=one",
                                  "?after_sequence=-1", "?after_sequence=18446744073709551616"}) {
    SCOPED_TRACE(query);
    auto refused = get(*server, "/v2/account/trust" + query, session.access_token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    EXPECT_THAT(refused->body, HasSubstr("after_sequence"));
  }
  auto devices = get(*server, "/v2/account/devices", session.access_token);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200u);
}

TEST_F(AccountTrustEndpoints, PresenceChallengesLiveInsideTheClientWindow) {
  std::set<Uuid> ids;
  for (int round = 0; round < 2; ++round) {
    // Reading the clock on both sides of the request brackets the issue time. The server has to
    // keep milliseconds: a request sent at .400 whose time was cut to the full second would fall
    // before the bracket.
    const std::int64_t before = now_ms();
    auto reply = post(*server, "/v2/account/presence-challenge", "{}", session.access_token);
    const std::int64_t after = now_ms();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
    auto challenge = wire::read<wire::PresenceChallenge>(reply->body);
    ASSERT_TRUE(challenge) << challenge.error().to_string();
    auto issued = wire::parse_datetime(challenge->issued_at, wire::DateTimeForm::strict);
    auto expires = wire::parse_datetime(challenge->expires_at, wire::DateTimeForm::strict);
    ASSERT_TRUE(issued && expires);
    EXPECT_GE(issued->unix_ms(), before);
    EXPECT_LE(issued->unix_ms(), after);
    EXPECT_GT(expires->unix_ms(), issued->unix_ms());
    // The lifetime must be positive and at most 120,000 ms, which is two minutes.
    EXPECT_LE(expires->unix_ms() - issued->unix_ms(), 120'000);
    EXPECT_TRUE(multi_device::decode_binary32(challenge->message));
    ids.insert(challenge->challenge_id);
  }
  // The set drops duplicates, so a size of 2 after two rounds means the ids differ.
  EXPECT_EQ(ids.size(), 2u) << "every challenge is new";
  // The endpoint takes an empty object but not an array, a bare word or an empty body.
  for (const std::string body : {"[]", "challenge", ""}) {
    SCOPED_TRACE(body);
    auto refused = post(*server, "/v2/account/presence-challenge", body, session.access_token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
  }
}

}  // namespace
}  // namespace zb::test
