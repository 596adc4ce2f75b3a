// The approval on the issuing device against the devserver: after a real creation and join,
// with the new device's claim and its half of the key setup, once in one go and once for each
// fault that a second attempt must survive; then the server's refusals of claims and
// approvals, and the bootstrap credential kept out of its log and database.

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_approval.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "backend/linking/link_key_setup.hpp"
#include "backend/linking/link_requests.hpp"
#include "key_setup_fixture.hpp"
#include "linking_fixture.hpp"
#include "devserver/messaging_api.hpp"
#include "support/net_log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/net/log.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/records/session.hpp"

namespace linking_test {
namespace {

namespace dt = device_trust;
namespace md = multi_device;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared with the outermost phrase of an attempt's error, so it has to stay equal to the text
// the client puts on a frame its channel cannot decrypt.
constexpr std::string_view kNoiseRejected = "Noise decryption failed";
// The text stops before the status, so a request counts whether it was answered with 200 or with a
// planned 500.
constexpr std::string_view kChallengeLine = "POST /v2/account/presence-challenge -> ";

// The search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa". With no match the result is 0.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each test starts from a link that both devices have created and joined but that nobody has
// claimed. The issuer's half runs on the test's own thread through attempt(), the new device's
// half on a second thread through start_target(), and the two meet only at the server. What a
// failed attempt hands back stays in handshake_ and retry_, so calling attempt() again is the
// retry under test.
class ApprovalDevserverTest : public LinkingDevserverTest {
 protected:
  void SetUp() override {
    LinkingDevserverTest::SetUp();
    // An ASSERT in the base SetUp only leaves that function, so without this check the link would
    // be attempted against a server that may not have started.
    if (HasFatalFailure()) return;
    auto run = link_both(target_, "Рабочий ноутбук");
    ASSERT_TRUE(run.created) << run.created.error();
    ASSERT_TRUE(run.joined) << run.joined.error();
    issued_.emplace(run.created->link);
    // The channel is moved out of the creation's result and not copied: its nonces advance with
    // use, so there must be one live owner.
    handshake_.emplace(std::move(run.created->handshake));
    pending_.emplace(std::move(*run.joined));
    // Creating a link takes a presence challenge of its own. The count taken here lets
    // challenges() leave that one out, so a test's first approval reads as 1.
    challenges_before_ = occurrences(log(), kChallengeLine);
  }

  std::string link_path() const { return "/v2/device-links/" + issued_->link_id.to_string(); }

  // The new device's identity, as its join stored it.
  crypto::CryptoState target_identity() {
    // The signing keys come from the new device's own store, opened with the pickle key in its
    // credentials. pending_ holds just the bundle, which cannot sign.
    auto key = net::load_or_create_pickle_key(target_.credentials, target_.random);
    EXPECT_TRUE(key) << key.error().to_string();
    auto identity = read_device_identity(target_.store, key.value(), "no identity");
    EXPECT_TRUE(identity) << identity.error().to_string();
    return std::move(identity.value());
  }

  // The claim body of the joined device, with its PoP over its own transcript hash.
  wire::LinkClaimRequest claim_request(std::string platform = "linux") {
    // The PoP signs a hash of T together with the bundle's hash, so the three fields belong
    // together. A test that changes the bundle or T in the returned request also leaves it with a
    // PoP that no longer matches.
    const dt::DeviceBundle& bundle = pending_->identity;
    const dt::Digest32 t = dt::link_transcript_hash(pending_->handshake.transcript);
    const auto pop = crypto::sign_with_device_identity(
        target_identity(), dt::target_pop_hash(t, dt::bundle_hash(bundle)));
    return {b64(dt::encode_device_bundle(bundle)), b64(t), b64(pop.value()), pending_->device_name,
            std::move(platform)};
  }

  Result<net::HttpResponse> post_claim(const wire::LinkClaimRequest& body,
                                       std::optional<std::string> capability = std::nullopt) {
    // The request goes out without a bearer token, since the new device has no session yet. The
    // link's capability in the header is its one credential, and a caller may pass another value
    // to be refused.
    return test::call(
        *server_,
        {net::HttpMethod::post,
         link_path() + "/claim",
         wire::write_link_claim_request(body),
         std::nullopt,
         {{"x-link-capability", capability.value_or(b64(pending_->code.capability.bytes))}}});
  }

  void claim() {
    auto claimed = post_claim(claim_request());
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    ASSERT_EQ(claimed->status, 200u) << claimed->body;
  }

  // Moves the server's clock, and the clocks of both devices with it.
  void move_clocks(std::int64_t ms) {
    // The server moves first, and the local shift follows only when it answered 200, so the clocks
    // cannot drift apart. With the server alone moved, the devices would go on judging lifetimes
    // by the old time.
    auto moved = test::post(*server_, "/test-hooks/clock?advance_ms=" + std::to_string(ms), "");
    ASSERT_TRUE(moved && moved->status == 200);
    shift_ms_ += ms;
  }

  // The new device's half of the key setup, on a thread of its own; `stop_target` makes its
  // next poll see the relay's expiry pass, for the rows in which the issuer never finishes.
  void start_target() {
    // The async policy is needed: a deferred task would start only in target_result(), while
    // attempt() is already waiting for this side's frames. The thread works on pending_ and the
    // target's services, so a test must not replace those while it runs.
    target_half_ = std::async(std::launch::async, [this] {
      const dt::Digest32 t = dt::link_transcript_hash(pending_->handshake.transcript);
      const LinkingServices services = target_services(target_, target_clock_);
      return backend::run_worker_task(run_target_key_setup(*pending_, t, services));
    });
  }
  void stop_target() { stopped_ = true; }
  Result<TargetKeySetup> target_result() {
    // Blocks until the new device's half has ended, and may be called once per start_target(),
    // because get() empties the future. An empty optional means that the worker itself broke down;
    // a failed key setup comes back as the inner error.
    auto outcome = target_half_.get();
    EXPECT_TRUE(outcome);
    if (!outcome) return fail("the target's half ended by a fault");
    return std::move(*outcome);
  }

  LinkingServices issuer_services() {
    return {server_->origin(), issuer_clock_, steady_sleep, random_, credentials_};
  }

  // The input is built anew for each attempt from the same link, session and device. Only the
  // handshake and the retry record carry progress from one attempt to the next.
  LinkApprovalInput approval_input() const {
    return {store_, session_.access_token, *issued_, pickle_key_, session_.device_id};
  }

  // One attempt with the records the last one left; a failure keeps them for the next.
  Status attempt(
      const backend::OperationRuntimeFactory& new_runtime = backend::new_operation_runtime) {
    // Both records are moved into the worker. A failure returns them in its error, but success
    // returns neither, so handshake_ is left moved-from and attempt() must not be called again
    // after it has succeeded.
    auto outcome = run_link_approval_worker(approval_input(), std::move(*handshake_),
                                            std::move(retry_), issuer_services(), new_runtime);
    // A moved-from optional still counts as holding a value. Without the reset, a test that checks
    // retry_ after a success or a fault would find a record that is no longer there.
    retry_.reset();
    if (!outcome) return fail("the approval ended by a fault");
    if (*outcome) return {};
    handshake_.emplace(std::move(outcome->error().handshake));
    // This stays empty when the attempt failed before an approval was prepared, which is how tests
    // tell a fresh start from a resumed one.
    retry_ = std::move(outcome->error().retry);
    return fail(outcome->error().text);
  }

  std::string log() const { return server_->log() + server_->output(); }
  // The presence challenges asked for since the link was created.
  std::size_t challenges() const { return occurrences(log(), kChallengeLine) - challenges_before_; }
  // Counts the requests of this link whatever their status, including those that a planned answer
  // kept from the handler and those that a test posts itself.
  std::size_t approvals() const {
    return occurrences(log(), "POST " + link_path() + "/approve -> ");
  }

  // The issuer's relay frames as the new device reads them, after the handshake.
  std::vector<md::RelayPeerFrame> issuer_frames() {
    net::WorkerRuntime runtime;
    // Asks for what follows sequence 1, which is the issuer's handshake message, so the first
    // frame returned is the one with sequence 2.
    auto polled = runtime.run(md::poll_target_relay(pending_->code, 1, test::now_ms()));
    EXPECT_TRUE(polled) << polled.error().to_string();
    return polled ? polled->frames : std::vector<md::RelayPeerFrame>{};
  }

  // The approval body that the hooks kept from the planned request, posted again.
  Result<net::HttpResponse> post_planned_body_again() {
    // The hook serves the body byte for byte as the client first sent it, so posting it again
    // shows whether the client's retry used the same bytes.
    auto kept = test::get(*server_, "/test-hooks/planned-request");
    if (!kept) return std::unexpected(kept.error());
    return test::post(*server_, link_path() + "/approve", kept->body, session_.access_token);
  }

  // After a first approval whose answer was lost: the retry, not an answer, completes the link
  // with one challenge and two approvals, and the kept body, posted again, is the approval the
  // server took (the same credential).
  void expect_the_retry_approves_with_the_same_body() {
    // A retry record without an answer is the state in which the approval was sent but its result
    // is unknown, so the next attempt has to post again and cannot skip to the delivery.
    ASSERT_TRUE(retry_);
    EXPECT_FALSE(retry_->approval_answer);
    ASSERT_TRUE(attempt());
    auto setup = target_result();
    ASSERT_TRUE(setup) << setup.error().to_string();
    // One challenge for two approvals: the retry sent the challenge signature it already had. Both
    // counts are read before the body is posted once more below, which would make the approvals 3.
    EXPECT_EQ(challenges(), 1u);
    EXPECT_EQ(approvals(), 2u);
    // The server answers 409 to a known key with a different body, so a 200 here means that the
    // retry's body equalled the first one. The credential must then be the one that reached the
    // new device through the channel.
    auto again = post_planned_body_again();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200u) << again->body;
    auto credential = wire::read<wire::BootstrapCredential>(again->body);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->bootstrap_credential, b64(setup->bootstrap_credential.bytes));
  }

  std::optional<IssuedDeviceLink> issued_;
  // The issuer's end of the channel. It changes hands with every attempt, and its nonces only move
  // forward.
  std::optional<IssuerHandshake> handshake_;
  // What a failed attempt had finished: the prepared approval, then the server's answer, then the
  // sealed credential frame. The later fields are empty when the attempt did not get that far.
  std::optional<LinkApprovalRetry> retry_;
  std::optional<PendingTargetLink> pending_;
  // Atomic, like stopped_, because the test's thread writes it while the new device's thread reads
  // it through target_clock_.
  std::atomic<std::int64_t> shift_ms_{0};
  std::atomic<bool> stopped_{false};
  ClockDouble issuer_clock_{[this](int) { return test::now_ms() + shift_ms_.load(); }};
  // Once stopped_ is set, this clock jumps 3 600 000 ms, one hour, ahead of the issuer's. That
  // ends the new device's polling at once and leaves the server's clock alone.
  ClockDouble target_clock_{
      [this](int) { return test::now_ms() + shift_ms_.load() + (stopped_ ? 3'600'000 : 0); }};
  // Declared after the state its thread uses, so it is destroyed first. The destructor of a future
  // from std::async waits for the thread, which therefore never outlives the clocks, the flags or
  // pending_.
  std::future<std::optional<Result<TargetKeySetup>>> target_half_;
  std::size_t challenges_before_ = 0;
};

// The run without faults, against which the retry tests' counts can be read: one challenge and one
// approval.
TEST_F(ApprovalDevserverTest, TheApprovalPostsOnceAndDeliversTheCredentialToTheNewDevice) {
  claim();
  start_target();
  ASSERT_TRUE(attempt());
  auto setup = target_result();
  ASSERT_TRUE(setup) << setup.error().to_string();
  EXPECT_EQ(approvals(), 1u);
  EXPECT_EQ(challenges(), 1u);

  auto status = test::get(*server_, link_path(), session_.access_token);
  ASSERT_TRUE(status && status->status == 200);
  auto summary = wire::read<wire::DeviceLinkSummary>(status->body);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->state, wire::LinkState::approved);
  EXPECT_EQ(summary->target_name, "Рабочий ноутбук");
  EXPECT_EQ(summary->target_platform, "linux");
  EXPECT_EQ(summary->target_device_id, pending_->identity.device_id);
  EXPECT_TRUE(summary->sas.empty());

  // The credential went to the new device only: no log line and no database page holds it.
  const std::string credential = b64(setup->bootstrap_credential.bytes);
  // The server is stopped before its files are read, so that nothing is still writing to them.
  auto stopped = server_->stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(server_->data_dir())) {
    // The prefix also takes in the files that SQLite may keep beside the database under the same
    // name, such as the write-ahead log, where a recent row can still be.
    if (entry.path().filename().string().starts_with("devserver.sqlite3")) {
      stored += test::read_text_file(entry.path());
    }
  }
  // This check and the next prove that the right data was searched. Without them, an empty read or
  // an empty log would let the two negative checks pass.
  ASSERT_THAT(stored, HasSubstr(issued_->link_id.to_string())) << "the database was read";
  ASSERT_THAT(log(), HasSubstr("/approve -> 200"));
  EXPECT_THAT(log(), Not(HasSubstr(credential)));
  EXPECT_THAT(stored, Not(HasSubstr(credential)));
}

TEST_F(ApprovalDevserverTest, ARetryAfterARefusedChallengePreparesANewApproval) {
  claim();
  start_target();
  // The hook answers 500 in the handler's place, for one request. The attempt fails before it has
  // a challenge to sign, so there is no approval to keep and the second attempt asks for a new
  // challenge, which makes two.
  plan({"POST", "/v2/account/presence-challenge", "status=500&skip_handler=1"});
  ASSERT_FALSE(attempt());
  EXPECT_FALSE(retry_) << "nothing was prepared";
  ASSERT_TRUE(attempt());
  ASSERT_TRUE(target_result());
  EXPECT_EQ(challenges(), 2u);
  EXPECT_EQ(approvals(), 1u);
}

TEST_F(ApprovalDevserverTest, ARetryAfterAnApprovalWithoutEffectPostsTheSameBody) {
  claim();
  start_target();
  // With the handler skipped, the server has not seen this approval. The retry's post is the first
  // one it takes, yet the client cannot tell this from a lost answer and must send the same body.
  plan({"POST", link_path() + "/approve", "status=500&skip_handler=1"});
  auto first = attempt();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outermost_phrase(), kApproveLinkCall.rejected);
  ASSERT_NO_FATAL_FAILURE(expect_the_retry_approves_with_the_same_body());
}

TEST_F(ApprovalDevserverTest, ARetryAfterALostAnswerReceivesTheSameCredential) {
  claim();
  start_target();
  // Here the handler does run and only the answer is cut short. The server already holds the
  // approval, so the retry must be recognised as the same request and answered with the same
  // credential.
  plan({"POST", link_path() + "/approve", "fault=truncated_body"});
  ASSERT_FALSE(attempt());
  ASSERT_NO_FATAL_FAILURE(expect_the_retry_approves_with_the_same_body());
}

TEST_F(ApprovalDevserverTest, ARetryAfterAFailedDeliverySendsTheSameCiphertextWithoutApproving) {
  claim();
  start_target();
  // The approval has succeeded by now, and the planned 500 hits the post of the credential frame.
  // Both the answer and the sealed frame must therefore be in the retry record.
  plan({"POST", link_path() + "/noise", "status=500&skip_handler=1"});
  ASSERT_FALSE(attempt());
  ASSERT_TRUE(retry_);
  ASSERT_TRUE(retry_->approval_answer);
  ASSERT_TRUE(retry_->sealed_credential_frame);
  // Copied before the next attempt, which moves the retry record away.
  const md::Bytes sealed = *retry_->sealed_credential_frame;
  ASSERT_TRUE(attempt());
  ASSERT_TRUE(target_result());
  EXPECT_EQ(approvals(), 1u);
  EXPECT_EQ(challenges(), 1u);
  const auto frames = issuer_frames();
  ASSERT_FALSE(frames.empty());
  // Sequence 2 with the very same bytes shows that the frame was sent again and not sealed a
  // second time; a new seal would have used the next nonce and given other ciphertext.
  EXPECT_EQ(frames.front().sequence, 2);
  EXPECT_EQ(frames.front().data, sealed);
}

TEST_F(ApprovalDevserverTest, ARetryAfterMessageTwoWasReadFailsToDecryptItAgain) {
  claim();
  start_target();
  // A poll for what comes after sequence 3 is made once frame 3 has been read, so the fault falls
  // after the channel has decrypted that frame and the handed-back channel is already past it.
  plan({"GET", link_path() + "/noise?receiver_role=issuer&after_sequence=3",
        "status=500&skip_handler=1"});
  ASSERT_FALSE(attempt());
  ASSERT_TRUE(retry_ && retry_->sealed_credential_frame);
  // The transport is not rewound: message 2 came under a nonce the channel has moved past.
  auto second = attempt();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outermost_phrase(), kNoiseRejected);
  EXPECT_EQ(approvals(), 1u);
  // The issuer will not finish this link, so the new device's half would go on polling. Its clock
  // has to jump before target_result() waits for it.
  stop_target();
  EXPECT_FALSE(target_result());
}

// The second attempt sends the first one's presence challenge again, `moved_ms` later.
class ChallengeLifetimeTest : public ApprovalDevserverTest {
 protected:
  Status retry_after(std::int64_t moved_ms) {
    claim();
    start_target();
    // The planned 403 stands in for the server, which never sees the challenge. The challenge is
    // thus still unused at the second attempt, and only its age can differ between the rows.
    plan({"POST", link_path() + "/approve", "status=403&skip_handler=1"});
    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void and this one
    // returns the second attempt's result.
    EXPECT_FALSE(attempt());
    move_clocks(moved_ms);
    auto second = attempt();
    // The retry must have sent the old challenge again. If it had asked for a new one, the time
    // moved would say nothing about a challenge's lifetime.
    EXPECT_EQ(challenges(), 1u);
    return second;
  }
};

TEST_F(ChallengeLifetimeTest, ARetryPastTheOldSixtySecondsSucceeds) {
  auto second = retry_after(90'000);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(target_result());
}

TEST_F(ChallengeLifetimeTest, ARetryPastTheChallengesLifetimeIsRefused) {
  // Together with the row above this brackets the limit: a retry 90 000 ms later is accepted and
  // one 130 000 ms later is refused.
  auto second = retry_after(130'000);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outermost_phrase(), kApproveLinkCall.rejected);
  stop_target();
  EXPECT_FALSE(target_result());
}

TEST_F(ApprovalDevserverTest, AWorkerWithoutItsRunTimeHandsBothRecordsBackUnchanged) {
  claim();
  start_target();
  // Stands in for the factory that builds the worker's runtime and always fails, so the worker
  // ends before it can send anything.
  const backend::OperationRuntimeFactory refused = [] {
    return std::expected<std::unique_ptr<net::WorkerRuntime>, std::string_view>(
        std::unexpected(backend::kRuntimeUnavailable));
  };
  auto refused_attempt = attempt(refused);
  ASSERT_FALSE(refused_attempt);
  EXPECT_EQ(refused_attempt.error().outermost_phrase(), backend::kRuntimeUnavailable);
  EXPECT_FALSE(retry_);
  // No status request for the link reached the server, so the attempt stopped before its network
  // work. The successful attempt that follows shows that the returned channel was still at its old
  // nonces.
  EXPECT_EQ(occurrences(log(), "GET " + link_path() + " -> "), 0u);
  ASSERT_TRUE(attempt()) << "no nonce moved";
  ASSERT_TRUE(target_result());
}

// The server's refusals, each with its status and, for an approval, the client's phrase. The
// approval comes from a first attempt whose request the hooks answered without effect.
class LinkRefusalTest : public ApprovalDevserverTest {
 protected:
  // Leaves a complete, signed approval in retry_ that the server has not seen, for the tests to
  // alter and post themselves. The new device's half is not started: the approval is posted before
  // the issuer needs any key-setup frame.
  void prepare_approval() {
    claim();
    plan({"POST", link_path() + "/approve", "status=500&skip_handler=1"});
    ASSERT_FALSE(attempt());
    ASSERT_TRUE(retry_);
    // The issuing device's identity, since these tests sign approvals and challenges again in its
    // name. used_challenge() and with_admit() read it, so they can be called only after this.
    identity_.emplace(read_device_identity(store_, pickle_key_, "none").value());
  }

  // The prepared approval with its ADMIT changed and signed again by this device.
  wire::LinkApprovalRequest with_admit(const std::function<void(dt::TrustTransition&)>& change) {
    // Works on a copy, so retry_ keeps the true ADMIT for the next row. The changed one is encoded
    // and signed anew, which makes its signature valid: a refusal is then about the changed
    // content.
    dt::TrustTransition admit = retry_->admit.transition;
    change(admit);
    const Bytes encoded = dt::encode_trust_transition(admit);
    wire::LinkApprovalRequest request = approval_request(*retry_);
    request.admit_transition_body = b64(encoded);
    request.admit_transition_signature =
        b64(crypto::sign_with_device_identity(*identity_, encoded).value());
    return request;
  }

  // A presence challenge of this device that a link creation used up.
  std::pair<Uuid, std::string> used_challenge() {
    // Obtains a challenge, signs its decoded message and spends it on a second link. The returned
    // id and signature are therefore genuine, and their only fault in an approval is that they
    // were used before.
    auto issued =
        test::post(*server_, "/v2/account/presence-challenge", "{}", session_.access_token);
    EXPECT_TRUE(issued && issued->status == 200);
    const auto challenge = wire::read<wire::PresenceChallenge>(issued.value().body).value();
    const auto message = base64_decode(challenge.message, Base64::url_unpadded).value();
    const std::string signature =
        b64(crypto::sign_with_device_identity(*identity_, message).value());
    // The new link must name the current head of the trust chain, which this device's store holds.
    const crypto::TrustCheckpoint head = store::load_trust_checkpoint(store_).value().value();
    const wire::LinkCreateRequest create{Uuid::random(random_),
                                         b64(Bytes(32, 0x31)),
                                         b64(dt::origin_hash(server_->origin()).value()),
                                         head.sequence,
                                         b64(head.head_hash),
                                         head.revocation_epoch,
                                         challenge.challenge_id,
                                         signature};
    auto created =
        test::post(*server_, "/v2/device-links", wire::write_link_create_request(create, random_),
                   session_.access_token);
    EXPECT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
    return {challenge.challenge_id, signature};
  }

  Result<net::HttpResponse> post_approval(const wire::LinkApprovalRequest& body,
                                          const std::string& bearer) {
    return test::post(*server_, link_path() + "/approve", wire::write_link_approval_request(body),
                      bearer);
  }

  std::optional<crypto::CryptoState> identity_;
};

// The request is a function so that it is sent when its row is reached. The rows run in order
// against one server, and a row can rely on the state that earlier rows left.
struct RefusalRow {
  std::string name;
  std::function<Result<net::HttpResponse>()> send;
  unsigned status;
};

// The phrase with which the client reads a refused reply.
using PhraseOf = std::function<std::string(const net::HttpResponse&)>;

// Feeds the raw reply to the client's own reader, so a row checks the server's status and the
// phrase a user's client would give. A reply that reads well gives an empty string.
std::string approval_phrase(const net::HttpResponse& reply) {
  auto read = md::read_endpoint_reply<wire::BootstrapCredential>(reply, kApproveLinkCall);
  return read ? std::string() : read.error().outermost_phrase();
}

// A claim's reply is judged without reading its body, so any reply that is not a refusal gives an
// empty string.
std::string claim_phrase(const net::HttpResponse& reply) {
  auto judged = md::judge_unread_reply(reply, md::SuccessRule::not_refused, kClaimLinkCall);
  return judged ? std::string() : judged.error().outermost_phrase();
}

void expect_refusals(const std::vector<RefusalRow>& rows, const PhraseOf& phrase_of,
                     std::string_view phrase) {
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = row.send();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, row.status) << reply->body;
    // A row may also be a success: below status 400 the phrase must be empty, otherwise it must be
    // the one given.
    EXPECT_EQ(phrase_of(*reply), row.status < 400 ? "" : phrase);
  }
}

TEST_F(LinkRefusalTest, TheServerRefusesClaimsItCannotTake) {
  const wire::LinkClaimRequest good = claim_request();
  wire::LinkClaimRequest known_device = good;
  dt::DeviceBundle issuer_bundle = pending_->identity;
  // Only the device id is replaced, so the PoP no longer fits this bundle either. The expected 409
  // rather than 403 shows that the server reports the known id first.
  issuer_bundle.device_id = session_.device_id;
  known_device.target_bundle = b64(dt::encode_device_bundle(issuer_bundle));
  wire::LinkClaimRequest bad_pop = good;
  bad_pop.target_pop = b64(Bytes(64, 0x44));
  // The order matters. The first three refusals must leave the link unclaimed, or the fourth row
  // could not get its 200; the fifth repeats that same body and meets a claimed link.
  expect_refusals(
      {
          {"a wrong capability", [&] { return post_claim(good, b64(Bytes(32, 0x01))); }, 401},
          {"the id of a device the server has", [&] { return post_claim(known_device); }, 409},
          {"a PoP that does not verify", [&] { return post_claim(bad_pop); }, 403},
          {"the claim itself", [&] { return post_claim(good); }, 200},
          {"a claim on a claimed link", [&] { return post_claim(good); }, 409},
      },
      claim_phrase, kClaimLinkCall.rejected);

  // The same device may claim another link once the first has expired unconsumed.
  move_clocks(121'000);
  auto seeded = test::seed_link(*server_, session_.device_id);
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  const md::ManualLinkCode code = md::parse_manual_link_code(seeded->link_code).value();
  auto again = test::call(*server_, {net::HttpMethod::post,
                                     "/v2/device-links/" + seeded->link_id.to_string() + "/claim",
                                     wire::write_link_claim_request(good),
                                     std::nullopt,
                                     {{"x-link-capability", b64(code.capability.bytes)}}});
  ASSERT_TRUE(again);
  // The body is still the one made for the first link, T included, so the claim is taken on the
  // capability of the new link and a PoP that matches the T it carries.
  EXPECT_EQ(again->status, 200u) << again->body;
}

TEST_F(LinkRefusalTest, TheServerRefusesApprovalsItCannotTake) {
  prepare_approval();
  ASSERT_FALSE(HasFatalFailure());
  const wire::LinkApprovalRequest good = approval_request(*retry_);
  // A session of another account gets 404, as if the link did not exist, while one of the same
  // account but another device gets 403.
  auto stranger = test::mint_session(*server_);
  auto sibling = test::mint_session(*server_, "?account_id=" + session_.account_id.to_string());
  ASSERT_TRUE(stranger && sibling);
  // Each altered request starts from the good one and changes a single point, so its status can be
  // traced to that point.
  wire::LinkApprovalRequest bad_approval = good;
  bad_approval.issuer_approval = b64(Bytes(64, 0x45));
  const auto [used_id, used_signature] = used_challenge();
  wire::LinkApprovalRequest used = good;
  used.challenge_id = used_id;
  used.presence_signature = used_signature;
  const std::string& own = session_.access_token;
  expect_refusals(
      {
          {"another account", [&] { return post_approval(good, stranger->access_token); }, 404},
          {"another device of the account",
           [&] { return post_approval(good, sibling->access_token); }, 403},
          {"a used challenge", [&] { return post_approval(used, own); }, 403},
          {"a bad issuer approval", [&] { return post_approval(bad_approval, own); }, 403},
          {"an ADMIT for another subject",
           [&] {
             return post_approval(with_admit([&](dt::TrustTransition& admit) {
                                    admit.subject_device_id = Uuid::random(random_);
                                  }),
                                  own);
           },
           400},
          {"an ADMIT for another T",
           [&] {
             return post_approval(
                 with_admit([](dt::TrustTransition& admit) { admit.admit_binding.fill(0x46); }),
                 own);
           },
           400},
          {"an ADMIT on another head",
           [&] {
             // A wrong parent is a conflict with the account's current head, hence 409, where an
             // ADMIT that contradicts the link itself gives 400.
             return post_approval(
                 with_admit([](dt::TrustTransition& admit) { admit.parent_hash.fill(0x47); }), own);
           },
           409},
      },
      approval_phrase, kApproveLinkCall.rejected);

  // Every refusal rolled back: the prepared approval itself is taken, once per key.
  auto accepted = post_approval(good, own);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200u) << accepted->body;
  wire::LinkApprovalRequest other_body = good;
  // The key stays the same and only the signature differs. The server must refuse this rather than
  // answer with the stored credential.
  other_body.presence_signature = b64(Bytes(64, 0x48));
  expect_refusals(
      {{"the same key with another body", [&] { return post_approval(other_body, own); }, 409}},
      approval_phrase, kApproveLinkCall.rejected);
  auto replayed = post_approval(good, own);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 200u);
  // The whole body is compared, so the replay must return the first credential and not a newly
  // made one.
  EXPECT_EQ(replayed->body, accepted->body);
}

// Runs a client request to its end on a runtime of its own. The runtime expects a task that yields
// a Result, so T, often a Result itself, is wrapped once more: the outer layer reports a failed
// run, and a refusal by the server reaches the caller inside T.
template <class T>
T run(boost::asio::awaitable<T> task) {
  net::WorkerRuntime runtime;
  auto outcome =
      runtime.run([](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<Result<T>> {
        // The task is a parameter of the lambda and not a capture, so it is moved into the
        // coroutine's frame and lives as long as the coroutine does.
        co_return co_await std::move(inner);
      }(std::move(task)));
  EXPECT_TRUE(outcome);
  return std::move(outcome.value());
}

// The new device's requests after an approval, as its completion makes them.
class LinkCompletionTest : public ApprovalDevserverTest {
 protected:
  // Claims with the request of the new device, and runs the approval with the key setup.
  void approve_with_key_setup() {
    const dt::Digest32 t = dt::link_transcript_hash(pending_->handshake.transcript);
    // Here identity_ is the new device's, since the requests that follow are signed by it.
    identity_.emplace(target_identity());
    const auto pop = crypto::sign_with_device_identity(
        *identity_, dt::target_pop_hash(t, dt::bundle_hash(pending_->identity)));
    // Sends the claim through the client's own function instead of the fixture's post_claim(), so
    // that the log shows the headers a real client sends.
    auto claimed = run(claim_target_link(pending_->code, pending_->identity, t, pop.value(),
                                         pending_->device_name));
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    start_target();
    ASSERT_TRUE(attempt());
    auto setup = target_result();
    ASSERT_TRUE(setup) << setup.error().to_string();
    credential_ = setup->bootstrap_credential;
    // Kept so that a test can send the true values or change one of them. The credential and the
    // proofs come from the new device's side, as it received and computed them.
    proofs_ = {t, setup->challenge.bytes, setup->issuer_proof.bytes, setup->target_proof.bytes};
    auto client = md::new_bootstrap_device_client(target_.store, pending_->code,
                                                  pending_->identity.device_id);
    ASSERT_TRUE(client) << client.error().to_string();
    client_.emplace(std::move(*client));
  }

  Status key_setup(const dt::Secret32& credential, const KeySetupProofs& proofs) {
    // The signature is made over the proofs passed in, so altered proofs arrive with a signature
    // that fits them and are refused for their content.
    auto signature = key_setup_signature(*identity_, proofs);
    if (!signature) return std::unexpected(signature.error());
    return run(acknowledge_key_setup(*client_, issued_->link_id,
                                     link_key_setup_body(credential, proofs, *signature)));
  }
  Result<dt::SignedTransition> pending(const dt::Secret32& credential) {
    return run(
        fetch_pending_admit(*client_, issued_->link_id, proofs_.transcript_hash, credential));
  }
  Result<wire::LinkedDeviceCredentials> consume(
      const dt::SignedTransition& admit, const std::function<void(std::string&)>& edit = {}) {
    // The signature covers the link, the credential and the ADMIT, while `edit` changes the
    // finished body afterwards. An edited request thus carries a signature over what was there
    // before.
    auto signature = consume_signature(*identity_, issued_->link_id, credential_, admit);
    if (!signature) return std::unexpected(signature.error());
    auto body = link_consume_body(credential_, admit, *signature);
    if (!body) return std::unexpected(body.error());
    if (edit) edit(*body);
    return run(consume_device_link(*client_, issued_->link_id, std::move(*body)));
  }

  dt::Secret32 other_credential() const {
    dt::Secret32 other = credential_;
    // Flipping one bit always gives a different value of the same length, so a refusal cannot come
    // from the format.
    other.bytes[0] ^= 0x01;
    return other;
  }

  std::optional<crypto::CryptoState> identity_;
  std::optional<md::MultiDeviceClient> client_;
  dt::Secret32 credential_;
  KeySetupProofs proofs_;
};

// A refusal: the request's phrase over the status it got.
template <class T>
void expect_refused(const Result<T>& result, std::string_view phrase, unsigned status) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_phrase(), phrase);
  EXPECT_THAT(result.error().to_string(), HasSubstr(fmt::format("HTTP status {}", status)));
}

TEST_F(LinkCompletionTest, TheNewDevicesFourRequestsMakeItAnActiveDeviceOfTheAccount) {
  // Every line the client's network layer writes, on both devices, for the whole link.
  test::NetLogCapture client_log;
  approve_with_key_setup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(key_setup(credential_, proofs_));
  auto admit = pending(credential_);
  ASSERT_TRUE(admit) << admit.error().to_string();
  EXPECT_EQ(admit->transition.subject_device_id, pending_->identity.device_id);
  auto linked = consume(*admit);
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(linked->device_id, pending_->identity.device_id);
  // The returned boundary must be the ADMIT itself: consuming the link is what puts this
  // transition on the account's chain as its head.
  EXPECT_EQ(linked->boundary.sequence, admit->transition.sequence);
  EXPECT_EQ(linked->boundary.head_hash, b64(dt::transition_hash(*admit)));
  EXPECT_EQ(linked->boundary.revocation_epoch, admit->transition.revocation_epoch);
  EXPECT_TRUE(linked->boundary.committed_at);
  EXPECT_TRUE(linked->access_expires_at && linked->refresh_expires_at);

  auto status = test::get(*server_, link_path(), session_.access_token);
  ASSERT_TRUE(status);
  EXPECT_EQ(wire::read<wire::DeviceLinkSummary>(status->body).value().state,
            wire::LinkState::consumed);
  // The new token reads the chain and the device list, which show the device active under its
  // claimed name, and refreshes its session.
  auto trust = test::get(*server_, "/v2/account/trust?after_sequence=0", linked->access_token);
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->status, 200u) << trust->body;
  auto chain = wire::read<wire::TrustResponse>(trust->body);
  ASSERT_TRUE(chain) << trust->body;
  EXPECT_EQ(chain->sequence, admit->transition.sequence);
  auto listed = test::get(*server_, "/v2/account/devices", linked->access_token);
  ASSERT_TRUE(listed && listed->status == 200);
  auto devices = wire::read<wire::DevicesResponse>(listed->body);
  ASSERT_TRUE(devices) << listed->body;
  EXPECT_EQ(devices->current_device_id, pending_->identity.device_id);
  const auto self = std::ranges::find(devices->devices, pending_->identity.device_id,
                                      &wire::AccountDevice::device_id);
  ASSERT_NE(self, devices->devices.end());
  EXPECT_EQ(self->state, wire::DeviceState::active);
  EXPECT_EQ(self->name, "Рабочий ноутбук");
  EXPECT_EQ(self->platform, "linux");
  // It reads its sync stream and publishes its keys, which the chain's entry admits.
  auto page = test::get(*server_, "/v2/sync?limit=250", linked->access_token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u) << page->body;
  auto keys = test::call(*server_, {net::HttpMethod::put,
                                    "/v1/devices/" + linked->device_id.to_string() + "/keys",
                                    test::key_upload_body(*identity_), linked->access_token, {}});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->status, 204u) << keys->body;
  auto refreshed = test::post(*server_, "/v2/sessions/refresh",
                              R"({"refresh_token":")" + linked->refresh_token + R"("})");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200u) << refreshed->body;

  // Each request carried the one credential of its row, and the new device no Authorization.
  const std::string lines = log();
  // Cuts the first matching log entry before its line break, which the EndsWith checks need in
  // order to see the credentials field as the end of the text.
  const auto line = [&](std::string_view request) {
    const auto at = lines.find(request);
    return at == std::string::npos ? std::string() : lines.substr(at, lines.find('\n', at) - at);
  };
  EXPECT_THAT(line("POST " + link_path() + "/claim -> "),
              ::testing::EndsWith("credentials=x-link-capability"));
  // The key setup and the consume carry the credential in their body, so the log names no
  // credential header for them.
  EXPECT_THAT(line("POST " + link_path() + "/key-setup -> "), Not(HasSubstr("credentials=")));
  EXPECT_THAT(line("GET " + link_path() + "/pending-admit -> "),
              ::testing::EndsWith("credentials=x-bootstrap-credential"));
  EXPECT_THAT(line("POST " + link_path() + "/consume -> "), Not(HasSubstr("credentials=")));
  EXPECT_THAT(line("POST " + link_path() + "/approve -> "),
              ::testing::EndsWith("credentials=authorization"));
  // The one pending-ADMIT request of this test accounts for the single mention, so no other
  // request sent that header.
  EXPECT_EQ(occurrences(lines, "x-bootstrap-credential"), 1u);
  // The log joins several header names with a comma, so a comma next to a name would betray a
  // second credential on some request.
  EXPECT_EQ(occurrences(lines, ",x-"), 0u) << "no request carries two credentials";
  EXPECT_EQ(occurrences(lines, "authorization,"), 0u) << "no request carries two credentials";
  const std::vector<std::string> client_lines = client_log.lines();
  // Without captured lines, the search for secrets in the loop below would have nothing to look at
  // and would pass.
  EXPECT_FALSE(client_lines.empty());
  for (const std::string& secret :
       {b64(credential_.bytes), linked->access_token, linked->refresh_token}) {
    EXPECT_THAT(lines, Not(HasSubstr(secret)));
    for (const std::string& client_line : client_lines) {
      EXPECT_THAT(client_line, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(LinkCompletionTest, TheServerRefusesEachRequestItCannotTake) {
  approve_with_key_setup();
  ASSERT_FALSE(HasFatalFailure());
  KeySetupProofs other_t = proofs_;
  other_t.transcript_hash.fill(0x51);
  KeySetupProofs other_head = proofs_;
  dt::Digest32 head{};
  head.fill(0x52);
  // Both proofs are computed anew over another head and so agree with each other and with their
  // signature. The server has to notice that the head is not the link's.
  other_head.issuer_proof =
      issuer_key_setup_proof(proofs_.transcript_hash, proofs_.challenge, head);
  other_head.target_proof =
      target_key_setup_proof(proofs_.transcript_hash, proofs_.challenge, head);

  expect_refused(key_setup(other_credential(), proofs_), kKeySetupCall.rejected, 403);
  expect_refused(key_setup(credential_, other_t), kKeySetupCall.rejected, 403);
  expect_refused(key_setup(credential_, other_head), kKeySetupCall.rejected, 403);
  {
    SCOPED_TRACE("a signature over other proofs");
    // The reverse case: the proofs sent are the true ones, but the signature was made over the
    // altered ones.
    auto signature = key_setup_signature(*identity_, other_head).value();
    expect_refused(run(acknowledge_key_setup(*client_, issued_->link_id,
                                             link_key_setup_body(credential_, proofs_, signature))),
                   kKeySetupCall.rejected, 403);
  }
  {
    SCOPED_TRACE("a pending ADMIT and a consume before the key setup");
    expect_refused(pending(credential_), kPendingAdmitCall.rejected, 409);
    // An empty ADMIT is enough here, because the link's state is judged before the content: the
    // answer is 409 and not the 400 that a bad ADMIT gets later.
    dt::SignedTransition any;
    any.transition.sequence = 1;
    expect_refused(consume(any), kConsumeLinkCall.rejected, 409);
  }
  // The same credential and proofs succeed now, so the refusals above neither used up the
  // credential nor changed the link's state.
  ASSERT_TRUE(key_setup(credential_, proofs_));
  expect_refused(pending(other_credential()), kPendingAdmitCall.rejected, 403);
  auto admit = pending(credential_);
  ASSERT_TRUE(admit) << admit.error().to_string();
  {
    SCOPED_TRACE("a changed ADMIT byte");
    expect_refused(consume(*admit,
                           [](std::string& body) {
                             // The searched text is 19 characters long, so `at` is the first
                             // character of the encoded transition. The one ten places on becomes
                             // 'B' if it was 'A' and 'A' otherwise, which always changes it and
                             // keeps the text decodable.
                             const auto at = body.find("\"transition_body\":\"") + 19;
                             body[at + 10] = body[at + 10] == 'A' ? 'B' : 'A';
                           }),
                   kConsumeLinkCall.rejected, 400);
  }
  // The true ADMIT still goes through after the edited one was refused. Repeating it gives 409,
  // because the link is consumed and a consume, unlike an approval, is not replayed.
  ASSERT_TRUE(consume(*admit));
  expect_refused(consume(*admit), kConsumeLinkCall.rejected, 409);
}

TEST_F(LinkCompletionTest, AConsumeFailsOnceTheHeadHasMovedOrTheCredentialExpired) {
  approve_with_key_setup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(key_setup(credential_, proofs_));
  auto admit = pending(credential_);
  ASSERT_TRUE(admit) << admit.error().to_string();
  // This device admits another one, which moves the head past the pending ADMIT's parent.
  auto roster = store::load_trust_transitions(store_).value().value();
  auto own = read_device_identity(store_, pickle_key_, "none").value();
  SeededRandom other_random{5};
  dt::Digest32 binding{};
  binding.fill(0x53);
  auto moved_by =
      md::sign_admit_transition(roster, session_.device_id, new_device_bundle(other_random),
                                binding, 1, own.account, other_random);
  ASSERT_TRUE(moved_by) << moved_by.error().to_string();
  // A test hook commits the transition directly, so the head moves without a second link. The
  // doubled braces are how fmt writes a literal one.
  auto committed = test::post(
      *server_, "/test-hooks/accounts/" + session_.account_id.to_string() + "/transitions",
      fmt::format(R"({{"signed_bytes":"{}","signature":"{}"}})",
                  b64(dt::encode_trust_transition(moved_by->transition)),
                  b64(moved_by->signature)));
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->status, 200u) << committed->body;
  // Checked before the clocks move, so that the refusal is due to the head and not to the
  // credential's age.
  expect_refused(consume(*admit), kConsumeLinkCall.rejected, 409);

  move_clocks(121'000);
  // The key setup was accepted and this request succeeded earlier in the test, so what the 403
  // reports is the 121 seconds that have passed since.
  expect_refused(pending(credential_), kPendingAdmitCall.rejected, 403);
}

}  // namespace
}  // namespace linking_test
