// The new device's link requests against a scripted server: the statuses each one counts as
// success and the phrase of each failing stage, the credential headers they carry (and the
// issuer's cancellation and revocation theirs), and their bodies byte for byte.

#include "backend/linking/link_requests.hpp"

#include <gmock/gmock.h>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/device_revocation.hpp"
#include "delivery/loopback_server.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/runtime.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
namespace dt = device_trust;
namespace md = multi_device;

// Runs the link requests against a loopback server that records what it receives and answers as
// scripted, then checks the outcome in one direction and the recorded requests in the other. The
// fixture builds a link code whose origin is that server and a bootstrap client from that code;
// answer() sets the reply, and claim(), key_setup(), pending() and consume() each drive one
// request to its end through run(). Recorded requests are read back by position, so the order of
// calls in a test is part of what it checks. The last test needs no server: it compares request
// bodies with expected text, built from fixed bytes.
const Uuid kAccount = Uuid::parse("a5000000-0000-4000-8000-000000000005").value();
const Uuid kLink = Uuid::parse("15000000-0000-4000-8000-000000000005").value();
const Uuid kDevice = Uuid::parse("d5000000-0000-4000-8000-000000000005").value();
const Uuid kIssuer = Uuid::parse("e5000000-0000-4000-8000-000000000005").value();
const Uuid kChallenge = Uuid::parse("c5000000-0000-4000-8000-000000000005").value();

// Turns an awaitable into a blocking call by driving it on a runtime of its own. There are two
// layers of outcome: the runtime's own, checked here, and T, which may itself be a failed Status
// or Result and is handed back for the test to judge.
template <class T>
T run(boost::asio::awaitable<T> task) {
  net::WorkerRuntime runtime;
  auto outcome =
      runtime.run([](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<Result<T>> {
        // The task comes in as a parameter, which the coroutine frame keeps, and not as a capture,
        // which would live in the lambda object. The wrapper is needed because a plain T has to
        // become the Result<T> this lambda declares.
        co_return co_await std::move(inner);
      }(std::move(task)));
  // ASSERT_TRUE cannot be used here, as it returns without a value and this function has one to
  // return.
  EXPECT_TRUE(outcome);
  return std::move(outcome.value());
}

// Fields that could be mixed up get different fill bytes, so a swap of two of them in a header or
// a body shows up in the comparison.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> out{};
  out.fill(byte);
  return out;
}

// Its 0x11 bytes are expected again in the x-bootstrap-credential header and in the
// bootstrap_credential field of both bodies.
dt::Secret32 credential() {
  return dt::Secret32(filled<32>(0x11));
}

// An ADMIT of sequence 2 on parent H (0x33 bytes), epoch 0, with fixed fields.
dt::SignedTransition fixed_admit() {
  dt::SignedTransition admit;
  admit.transition.action = dt::TransitionAction::Admit;
  admit.transition.account_id = kAccount;
  // The consume body names the head that the ADMIT builds on: sequence 2 gives expected_sequence
  // 1, and the parent hash becomes expected_head_hash.
  admit.transition.sequence = 2;
  admit.transition.parent_hash = filled<32>(0x33);
  admit.transition.subject_device_id = kDevice;
  admit.transition.idempotency_key = Uuid::parse("01020304-0506-0708-090a-0b0c0d0e0f10").value();
  admit.signature = filled<64>(0x44);
  return admit;
}

class LinkRequestsTest : public LinkingTest {
 protected:
  // The origin and the capability have to be in code_ before the client is built from it. A test
  // that changes the origin afterwards must build the client again.
  void SetUp() override {
    code_ = {server_.origin(), kAccount, kLink, {}};
    code_.capability.bytes = filled<32>(0x66);
    auto client = md::new_bootstrap_device_client({"unused.db"}, code_, kDevice);
    ASSERT_TRUE(client) << client.error().to_string();
    client_.emplace(std::move(*client));
  }

  // Gives the same reply to every request, whatever its target, until the handler is set again.
  // The lambda holds a copy of the reply, since it is called after this function has returned.
  void answer(Reply reply) {
    server_.set_handler([reply](const ReceivedRequest&) { return reply; });
  }

  // The device name has leading, repeated and trailing spaces on purpose: the header test expects
  // the body to carry it with single spaces and none at the ends.
  Status claim() {
    return run(claim_target_link(code_, new_bundle(), filled<32>(0x12), filled<64>(0x13),
                                 "  Рабочий   ноутбук "));
  }
  // A bare {} is enough as the body, because the scripted server never looks at it; the real
  // bodies are compared in LinkRequestBodies.
  Status key_setup() { return run(acknowledge_key_setup(*client_, kLink, "{}")); }
  // The transcript hash travels in the query and the credential in a header, which the header test
  // checks on this request.
  Result<dt::SignedTransition> pending() {
    return run(fetch_pending_admit(*client_, kLink, filled<32>(0x12), credential()));
  }
  Result<wire::LinkedDeviceCredentials> consume() {
    return run(consume_device_link(*client_, kLink, "{}"));
  }

  dt::DeviceBundle new_bundle() const {
    return {kDevice, filled<32>(0x01), filled<32>(0x02), filled<32>(0x03)};
  }

  // Must stay above server_, whose initialiser calls pki_.loopback(): members are constructed in
  // the order they are declared.
  test::TestPki pki_;
  // Until a test calls answer() or sets a handler, each request gets a 500, so a forgotten script
  // shows as a failure.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
  md::ManualLinkCode code_;
  // Optional because it can be built only once the server's origin is known, and because a test
  // replaces it to reach another origin.
  std::optional<md::MultiDeviceClient> client_;
};

struct StatusRow {
  std::string name;
  Reply reply;
  std::string phrase;  // empty: success
};

// Both calls pass on a 2xx status even with an empty body or one that is not JSON, and a 409 gives
// the call's own "rejected" phrase.
TEST_F(LinkRequestsTest, TheClaimAndTheKeySetupJudgeTheStatusAloneAndNeverReadTheBody) {
  const std::vector<std::pair<std::string, std::function<Status()>>> requests = {
      {"claim", [&] { return claim(); }}, {"key setup", [&] { return key_setup(); }}};
  // The first table belongs to the claim and the second to the key setup: they are matched with
  // requests by index, so both lists must keep the same order.
  const std::vector<std::vector<StatusRow>> rows = {
      {{"200 with a body that is not JSON", {200, "<html>"}, ""},
       {"201 with no body", {201, ""}, ""},
       {"409", {409, "taken"}, std::string(kClaimLinkCall.rejected)}},
      {{"204 with no body", {204, ""}, ""},
       {"200", {200, "{}"}, ""},
       {"409", {409, ""}, std::string(kKeySetupCall.rejected)}},
  };
  for (std::size_t request = 0; request < requests.size(); ++request) {
    for (const StatusRow& row : rows[request]) {
      SCOPED_TRACE(requests[request].first + ": " + row.name);
      answer(row.reply);
      auto outcome = requests[request].second();
      if (row.phrase.empty()) {
        EXPECT_TRUE(outcome) << outcome.error().to_string();
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().outermost_phrase(), row.phrase);
      }
    }
  }
}

// A 403 and a 503 both end in the "rejected" phrase, a 200 whose body does not decode in the
// "decode" phrase, and a connection nobody accepts in the "send" phrase.
TEST_F(LinkRequestsTest, ThePendingAdmitAndTheConsumeFailWithTheirStagesPhrases) {
  struct Stage {
    std::string name;
    Reply reply;
    bool answered = true;
  };
  // The unanswered stage has to stay last, since it replaces the origin and the client for the
  // rest of the test.
  const std::vector<Stage> stages = {{"403", {403, "no"}},
                                     {"503", {503, ""}},
                                     {"an undecodable body", {200, R"({"transition_body":1})"}},
                                     {"no answer", {}, false}};
  // One phrase per stage, in the order of stages; the same holds for consume_phrases.
  const std::vector<std::string> pending_phrases = {
      std::string(kPendingAdmitCall.rejected), std::string(kPendingAdmitCall.rejected),
      std::string(kPendingAdmitCall.decode), std::string(kPendingAdmitCall.send)};
  const std::vector<std::string> consume_phrases = {
      std::string(kConsumeLinkCall.rejected), std::string(kConsumeLinkCall.rejected),
      std::string(kConsumeLinkCall.decode), std::string(kConsumeLinkCall.send)};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(stages[i].name);
    if (!stages[i].answered) {
      // Nothing listens on port 1 of the loopback address.
      code_.origin = "https://127.0.0.1:1";
      // The client built in SetUp still points at the server, so changing code_ alone would not
      // redirect it.
      client_.emplace(md::new_bootstrap_device_client({"unused.db"}, code_, kDevice).value());
    }
    answer(stages[i].reply);
    auto fetched = pending();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().outermost_phrase(), pending_phrases[i]);
    auto consumed = consume();
    ASSERT_FALSE(consumed);
    EXPECT_EQ(consumed.error().outermost_phrase(), consume_phrases[i]);
  }
}

// The server sees eight requests: 0 claim, 1 relay frame, 2 key setup, 3 pending admit, 4 consume,
// 5 cancellation, 6 presence challenge, 7 revocation. A call added or moved here shifts the
// indexes used below.
TEST_F(LinkRequestsTest, EachRequestCarriesItsOneCredentialAndTheCapabilityIsTheRelays) {
  // One reply serves all the calls up to the cancellation. Results cast to void do not matter
  // here, as the test looks at what was sent.
  answer({200, "{}"});
  EXPECT_TRUE(claim());
  (void)run(md::send_target_relay_frame(code_, 1, {0x01}, 0));
  EXPECT_TRUE(key_setup());
  (void)pending();
  (void)consume();
  // The issuer's cancellation of the link, with its bearer.
  const LinkingServices services = manual_services(server_.origin());
  (void)backend::run_worker_task(
      delete_device_link({{"unused.db"}, "token-1", kDevice}, kLink, services));
  // A revocation by the issuer: its presence challenge and its post, with its bearer.
  make_own_device(kIssuer);
  // With the next line, puts in the store what the revocation starts from: the issuer's account
  // and a pinned chain with the device to be revoked.
  save_own_account(kAccount);
  pin_own_chain({chain_test::test_device(2)});
  clock_.set(1'760'000'000'000);
  // The revocation asks for a challenge before it posts, so that path gets a real challenge reply,
  // stamped with the fixture's clock; other targets still get 200 and {}.
  server_.set_handler([this](const ReceivedRequest& request) -> Reply {
    if (request.target == "/v2/account/presence-challenge") {
      return {200, presence_challenge_reply(kChallenge, clock_.now_ms())};
    }
    return {200, "{}"};
  });
  (void)backend::run_worker_task(revoke_account_device(
      {store_, "token-1", pickle_key_, kIssuer, chain_test::test_device(2).id}, services));
  const auto requests = server_.requests();
  // ASSERT, because the lines below index up to requests[7].
  ASSERT_EQ(requests.size(), 8u);
  const auto header = [](const ReceivedRequest& request, std::string_view name) {
    const auto found = request.headers.find(std::string(name));
    return found == request.headers.end() ? std::string() : found->second;
  };
  const std::string capability = b64(code_.capability.bytes);
  EXPECT_EQ(header(requests[0], "x-link-capability"), capability);
  EXPECT_EQ(header(requests[1], "x-link-capability"), capability);
  EXPECT_EQ(header(requests[3], "x-bootstrap-credential"), b64(credential().bytes));
  EXPECT_EQ(requests[3].target, "/v2/device-links/" + kLink.to_string() +
                                    "/pending-admit?transcript_hash=" + b64(filled<32>(0x12)));
  // Joins the names of the credential headers each request has. Two on one request would read
  // "authorization,x-link-capability" and fail the comparison. The empty entries are the key setup
  // and the consume, whose bodies carry the credential instead.
  std::vector<std::string> credential_headers;
  for (const ReceivedRequest& request : requests) {
    std::string names;
    for (const std::string name :
         {"authorization", "x-link-capability", "x-bootstrap-credential"}) {
      if (request.headers.contains(name)) names += (names.empty() ? "" : ",") + name;
    }
    credential_headers.push_back(names);
  }
  EXPECT_EQ(credential_headers,
            (std::vector<std::string>{"x-link-capability", "x-link-capability", "",
                                      "x-bootstrap-credential", "", "authorization",
                                      "authorization", "authorization"}));
  EXPECT_EQ(requests[7].target,
            "/v2/account/devices/" + chain_test::test_device(2).id.to_string() + "/revoke");
  // The claim names this device's platform and the name as normalize_device_label leaves it.
  EXPECT_THAT(requests[0].body, HasSubstr(R"("name":"Рабочий ноутбук","platform":"linux")"));
}

// Comparing whole strings pins the key order and the absence of spaces as well as the values.
// Doubled braces are fmt's escape for a single one.
TEST(LinkRequestBodies, TheKeySetupAndConsumeBodiesAreSortedAndByteExact) {
  // Given in the order transcript hash, challenge, issuer proof, target proof. The body sorts its
  // keys, so the 0x12 bytes given first here come out last.
  const KeySetupProofs proofs{filled<32>(0x12), filled<32>(0x21), filled<32>(0x22),
                              filled<32>(0x23)};
  const std::string key_setup = link_key_setup_body(credential(), proofs, filled<64>(0x24));
  EXPECT_EQ(key_setup,
            fmt::format(R"({{"bootstrap_credential":"{}","challenge":"{}",)"
                        R"("issuer_proof":"{}","target_proof":"{}",)"
                        R"("target_signature":"{}","transcript_hash":"{}"}})",
                        b64(filled<32>(0x11)), b64(filled<32>(0x21)), b64(filled<32>(0x22)),
                        b64(filled<32>(0x23)), b64(filled<64>(0x24)), b64(filled<32>(0x12))));

  const dt::SignedTransition admit = fixed_admit();
  auto consume = link_consume_body(credential(), admit, filled<64>(0x55));
  ASSERT_TRUE(consume) << consume.error().to_string();
  // Taken from the encoder, so this test fixes where the encoded transition goes and its length,
  // but not its bytes.
  const std::string body_text = b64(dt::encode_trust_transition(admit.transition));
  EXPECT_EQ(*consume, fmt::format(R"({{"bootstrap_credential":"{}","expected_head_hash":"{}",)"
                                  R"("expected_revocation_epoch":0,"expected_sequence":1,)"
                                  R"("idempotency_key":"01020304-0506-0708-090a-0b0c0d0e0f10",)"
                                  R"("target_consume_signature":"{}","transition_body":"{}",)"
                                  R"("transition_signature":"{}"}})",
                                  b64(filled<32>(0x11)), b64(filled<32>(0x33)),
                                  b64(filled<64>(0x55)), body_text, b64(filled<64>(0x44))));
  // 32, 64, 114 and 279 bytes as 43, 86, 152 and 372 characters, never padded.
  EXPECT_EQ(b64(filled<32>(0)).size(), 43u);
  // Three bytes make four characters: 63 bytes give 84, and the one left over gives 2 more, 86 in
  // all. 114 and 279 divide by three, so they give exactly 152 and 372.
  EXPECT_EQ(b64(filled<64>(0)).size(), 86u);
  EXPECT_EQ(b64(dt::encode_device_bundle({})).size(), 152u);
  EXPECT_EQ(body_text.size(), 372u);
  EXPECT_THAT(key_setup + *consume, Not(HasSubstr("=")));

  // expected_sequence is the sequence less one, and sequence 0 has no predecessor to name, so the
  // body builder must return an error.
  dt::SignedTransition genesis_like = admit;
  genesis_like.transition.sequence = 0;
  EXPECT_FALSE(link_consume_body(credential(), genesis_like, filled<64>(0x55)));
}

}  // namespace
}  // namespace linking_test
