// The completion against a scripted server that plays the issuer's half from frames the test
// sealed itself: the pending ADMIT against the channel and its signature, the credentials'
// boundary against the ADMIT, and a chain whose ADMIT only the trust refresh can refuse.

#include "backend/linking/target_link_completion.hpp"

#include <gmock/gmock.h>

#include <map>
#include <mutex>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_approval.hpp"
#include "delivery/loopback_server.hpp"
#include "key_setup_fixture.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/sync/sync_startup.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;

const Uuid kAccount = Uuid::parse("a4000000-0000-4000-8000-000000000004").value();
const Uuid kLink = Uuid::parse("14000000-0000-4000-8000-000000000004").value();
constexpr std::int64_t kStart = 1'797'000'000'000;
constexpr std::int64_t kExpiry = kStart + 60'000;

// A new device with its stored identity, its own credential store and pickle key.
struct ScriptedTarget {
  store::LocalStore store;
  test::MemoryCredentialStore credentials;
  net::PickleKey pickle_key{};

  // A copy of the stored identity.
  crypto::CryptoState identity() const {
    // Opens the snapshot with the key that new_target loaded. value() throws when no identity is
    // stored or the key does not fit, so new_target has to run first.
    return read_device_identity(store, pickle_key, "no identity").value();
  }
};

// What the scripted server answers for one run.
struct Script {
  std::map<std::uint16_t, md::Bytes> issuer_frames;  // by relay sequence
  std::string pending_admit;
  std::string credentials;
  std::string trust;  // serves both trust requests
};

// The boundary of the consume's credentials, as the scripted server words it.
struct Boundary {
  std::string device_id;
  std::uint64_t sequence;
  std::string head_hash;
  std::uint64_t revocation_epoch;
  std::string committed_at;  // a JSON value
};

// A test calls new_target, play, admit_of, set_answers and complete in that order. The frames, the
// ADMIT and its boundary belong to one link, so they are made anew for each run. complete takes
// link.target by move, so whatever reads it, such as admit_of, has to come earlier. The test
// writes script_ and the server's handler reads it, both under mutex_.
class ScriptedCompletionTest : public LinkingTest {
 protected:
  // The steps build on one another: the genesis needs the issuer's bundle, and the roster comes
  // from the verified genesis. The handler goes in last, once the code and the roster it depends
  // on are ready.
  ScriptedCompletionTest() {
    random_.fill(code_.capability.bytes);
    code_.origin = server_.origin();
    clock_.set(kStart);
    issuer_.emplace(new_device_state(random_));
    issuer_bundle_ = crypto::local_identity_keys(*issuer_).value();
    genesis_ =
        md::sign_genesis_transition(kAccount, issuer_bundle_, 1'000, issuer_->account, random_)
            .value();
    roster_ = md::verify_trust_chain(std::vector{genesis_}, std::nullopt).value();
    server_.set_handler([this](const ReceivedRequest& request) { return answer(request); });
  }

  // Sets up what a join leaves behind: a pickle key in the target's credential store and an
  // identity stored under it. complete hands over the same credential store, so the completion
  // finds the key that opens the identity.
  std::unique_ptr<ScriptedTarget> new_target(std::string_view name) {
    auto target = std::make_unique<ScriptedTarget>();
    target->store = new_device_store(name);
    target->pickle_key = net::load_or_create_pickle_key(target->credentials, random_).value();
    EXPECT_TRUE(sync::ensure_device_identity(target->store, Uuid::random(random_),
                                             target->pickle_key, random_));
    return target;
  }

  // A link between the issuer and `target`, with the issuer's three key-setup frames sealed.
  PlayedHandshake play(const ScriptedTarget& target) {
    PlayedHandshake link = play_handshake(code_, roster_.checkpoint, kExpiry, kStart, random_,
                                          issuer_bundle_, target.identity());
    const dt::Digest32& t = link.transcript_hash;
    const dt::Digest32& head = roster_.checkpoint.head_hash;
    random_.fill(credential_.bytes);
    dt::Digest32 challenge{};
    random_.fill(challenge);
    std::lock_guard lock(mutex_);
    // Numbering starts at 2 because the issuer's frame 1 is its handshake answer, which
    // play_handshake has already dealt with. A braced list is evaluated left to right, so the
    // frames are sealed in the order of their sequences. Frame 4 announces the head's sequence
    // plus one, the sequence that the ADMIT from admit_of carries.
    script_.issuer_frames = {
        {2, issuer_sealed(link.issuer,
                          dt::BootstrapCredentialMessage{credential_, std::uint64_t(kExpiry)},
                          kLink, t)},
        {3, issuer_sealed(
                link.issuer,
                dt::IssuerKeySetupMessage{challenge, issuer_key_setup_proof(t, challenge, head)},
                kLink, t)},
        {4, issuer_sealed(link.issuer,
                          dt::KeySetupConfirmMessage{link.issuer.target_bundle_hash, head,
                                                     roster_.checkpoint.sequence + 1},
                          kLink, t)},
    };
    return link;
  }

  // The issuer's ADMIT of the link's new device.
  dt::SignedTransition admit_of(const PlayedHandshake& link) {
    return md::sign_admit_transition(roster_, issuer_bundle_.device_id, link.target.identity,
                                     link.transcript_hash, 2'000, issuer_->account, random_)
        .value();
  }

  // The transition signed again by `signer`.
  static dt::SignedTransition signed_by(const dt::TrustTransition& transition,
                                        const crypto::CryptoState& signer) {
    // Signs whatever fields it is given, with no roster involved, so a test can build a transition
    // that admit_of would not make.
    return {
        transition,
        crypto::sign_with_device_identity(signer, dt::encode_trust_transition(transition)).value()};
  }

  static std::string pending_admit_body(const dt::SignedTransition& admit) {
    return fmt::format(R"({{"transition_body":"{}","transition_signature":"{}"}})",
                       b64(dt::encode_trust_transition(admit.transition)), b64(admit.signature));
  }

  // The consume's credentials that carry `admit`'s boundary.
  static Boundary boundary_of(const dt::SignedTransition& admit) {
    // The id, sequence, hash and epoch come from the ADMIT as it stands, so an ADMIT that a row
    // has edited still gets a boundary that agrees with it. The hash is taken from the signed
    // transition, so call this after the last change.
    return {admit.transition.subject_device_id.to_string(), admit.transition.sequence,
            b64(dt::transition_hash(admit)), admit.transition.revocation_epoch,
            R"("2026-12-16T06:00:00Z")"};
  }
  static std::string credentials_body(const Boundary& b) {
    // Doubled braces are literal braces to fmt. committed_at goes in without quotes because it is
    // a JSON value already: the default brings its own quotes, and a row can give null.
    return fmt::format(
        R"({{"device_id":"{}","access_token":"new-access","refresh_token":"new-refresh",)"
        R"("access_expires_at":null,"refresh_expires_at":null,"boundary":{{"sequence":{},)"
        R"("head_hash":"{}","revocation_epoch":{},"committed_at":{}}}}})",
        b.device_id, b.sequence, b.head_hash, b.revocation_epoch, b.committed_at);
  }

  // The chain of the genesis and `admit`, with both devices active and the new one current.
  std::string trust_body(const dt::SignedTransition& admit) const {
    const std::vector<dt::SignedTransition> chain{genesis_, admit};
    // The result is used only for the revocation epoch. A refused chain still gets a body, with
    // epoch 0, because one test needs the server to hand out just such a chain.
    auto verified = md::verify_trust_chain(chain, std::nullopt);
    // A chain that does not verify still names its head: the last transition's hash.
    const std::uint64_t sequence = admit.transition.sequence;
    const std::string head = b64(dt::transition_hash(admit));
    const std::uint64_t epoch = verified ? verified->checkpoint.revocation_epoch : 0;
    std::string transitions;
    for (const dt::SignedTransition& t : chain) {
      transitions += fmt::format(R"({}{{"signed_bytes":"{}","signature":"{}"}})",
                                 transitions.empty() ? "" : ",",
                                 b64(dt::encode_trust_transition(t.transition)), b64(t.signature));
    }
    const Uuid target = admit.transition.subject_device_id;
    // 1'000 and 2'000 are the values that the genesis and the ADMIT were signed with. The last
    // flag marks the current device, here the target.
    const std::string devices =
        wire::write_account_device({issuer_bundle_.device_id,
                                    "Desk",
                                    "linux",
                                    wire::DeviceState::active,
                                    {1'000},
                                    std::nullopt,
                                    false}) +
        "," +
        wire::write_account_device(
            {target, "Ноутбук", "linux", wire::DeviceState::active, {2'000}, std::nullopt, true});
    return fmt::format(
        R"({{"account_id":"{}","sequence":{},"head_hash":"{}","revocation_epoch":{},"transitions":[{}],)"
        R"("current_device_id":"{}","trust":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}},)"
        R"("devices":[{}]}})",
        kAccount.to_string(), sequence, head, epoch, transitions, target.to_string(), sequence,
        head, epoch, devices);
  }

  void set_answers(std::string pending_admit, std::string credentials, std::string trust) {
    std::lock_guard lock(mutex_);
    script_.pending_admit = std::move(pending_admit);
    script_.credentials = std::move(credentials);
    script_.trust = std::move(trust);
  }

  // Called from answer with mutex_ already held, so it must not lock again: std::mutex is not
  // recursive.
  Reply relay_reply(std::uint16_t after) const {
    std::string listed;
    for (const auto& [sequence, frame] : script_.issuer_frames) {
      // Strictly greater: after 2 gives frames 3 and 4, after 4 gives an empty list.
      if (sequence <= after) continue;
      listed += fmt::format(R"({}{{"sender_role":"issuer","frame_sequence":{},"frame":"{}"}})",
                            listed.empty() ? "" : ",", sequence, b64(frame));
    }
    return {
        200,
        fmt::format(
            R"({{"protocol_version":1,"capability_hash":"{}","origin_hash":"{}","expires_at":"{}","peer_frames":[{}]}})",
            b64(dt::capability_hash(kAccount, kLink, code_.capability.view())),
            b64(dt::origin_hash(code_.origin).value()), rfc3339(kExpiry), listed)};
  }

  Reply answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string link = "/v2/device-links/" + kLink.to_string();
    const std::string& target = request.target;
    if (target == link + "/claim") return {200, ""};
    // A sent frame is answered without peer frames, since 99 lies above the highest scripted
    // sequence, 4. This match is exact, so polls, which carry a query, go on to the next test.
    if (target == link + "/noise") return relay_reply(99);
    if (target.starts_with(link + "/noise?receiver_role=target&after_sequence=")) {
      // Takes the number after the last equals sign, which works because after_sequence is the
      // final parameter. For after_sequence=3 the reply lists frame 4 alone.
      return relay_reply(
          static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind('=') + 1))));
    }
    if (target == link + "/key-setup") return {204, ""};
    if (target.starts_with(link + "/pending-admit?")) return {200, script_.pending_admit};
    if (target == link + "/consume") return {200, script_.credentials};
    if (target.starts_with("/v2/account/")) return {200, script_.trust};
    return {404, "unscripted"};
  }

  // The rows of one test share server_, so a consume in an earlier row would show in a later one
  // as well.
  bool consumed() const {
    const auto requests = server_.requests();
    return std::ranges::any_of(
        requests, [](const ReceivedRequest& r) { return r.target.ends_with("/consume"); });
  }

  TargetLinkCompletion complete(ScriptedTarget& target, PendingTargetLink pending) {
    const LinkingServices services{server_.origin(), clock_, recording_sleeper(), random_,
                                   target.credentials};
    auto outcome = backend::run_worker_task(
        complete_link_as_target(target.store, std::move(pending), services));
    // There are two layers of result: the outer one tells whether the worker task ran to its end,
    // the inner one is the completion's own outcome. An outer failure becomes a text that no test
    // expects, so a fault is not taken for a refusal.
    if (!outcome) return std::unexpected(std::string("the completion ended by a fault"));
    return std::move(*outcome);
  }

  test::TestPki pki_;
  // Declared after pki_, which its initializer uses. Until the constructor installs answer,
  // requests get a 500.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
  md::ManualLinkCode code_{"", kAccount, kLink, {}};
  std::optional<crypto::CryptoState> issuer_;
  dt::DeviceBundle issuer_bundle_;
  dt::SignedTransition genesis_;
  crypto::VerifiedRoster roster_;
  dt::Secret32 credential_;
  std::mutex mutex_;
  Script script_;
};

struct AdmitRow {
  std::string name;
  std::function<void(dt::TrustTransition&)> change;
};

// Shows the order of two checks. Each row breaks both the match with the channel and the
// signature, and kAdmitChannelMismatch tells that the match was looked at first. The last case
// breaks the signature alone and gets kInvalidPendingAdmit. With the checks swapped, the rows
// would report that second error.
TEST_F(ScriptedCompletionTest, AnAdmitThatDoesNotMatchTheChannelIsRefusedBeforeItsSignature) {
  // Flipping the lowest bit with ^= 1 is sure to change the value, whatever the random bytes were.
  // The untouched ADMIT has the sequence head + 1, so adding 1 makes it head + 2.
  const std::vector<AdmitRow> rows = {
      {"another account", [](dt::TrustTransition& a) { a.account_id.bytes[0] ^= 1; }},
      {"another actor", [](dt::TrustTransition& a) { a.actor_device_id.bytes[0] ^= 1; }},
      {"another subject", [](dt::TrustTransition& a) { a.subject_device_id.bytes[0] ^= 1; }},
      {"another subject key", [](dt::TrustTransition& a) { a.subject_signing_key[0] ^= 1; }},
      {"another second key", [](dt::TrustTransition& a) { a.subject_olm_key[0] ^= 1; }},
      {"another parent hash", [](dt::TrustTransition& a) { a.parent_hash[0] ^= 1; }},
      {"a sequence of head + 2", [](dt::TrustTransition& a) { a.sequence += 1; }},
      {"another epoch", [](dt::TrustTransition& a) { a.revocation_epoch += 1; }},
      {"another binding", [](dt::TrustTransition& a) { a.admit_binding[0] ^= 1; }},
  };
  // One target serves all rows, since a run refused before the consume leaves neither an account
  // nor a marker.
  auto target = new_target("admit rows");
  for (const AdmitRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlayedHandshake link = play(*target);
    dt::SignedTransition admit = admit_of(link);
    // The signature is the untouched ADMIT's: checked first, it would refuse the row.
    row.change(admit.transition);
    // The boundary is that of the changed ADMIT, so it gives no second reason to refuse. The trust
    // answer is empty because a run refused here does not get that far.
    set_answers(pending_admit_body(admit), credentials_body(boundary_of(admit)), "");
    auto completed = complete(*target, std::move(link.target));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), kAdmitChannelMismatch);
    EXPECT_FALSE(consumed());
  }

  SCOPED_TRACE("a matching ADMIT with a bad signature");
  PlayedHandshake link = play(*target);
  dt::SignedTransition admit = admit_of(link);
  admit.signature[0] ^= 1;
  set_answers(pending_admit_body(admit), credentials_body(boundary_of(admit)), "");
  auto completed = complete(*target, std::move(link.target));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), kInvalidPendingAdmit);
  EXPECT_FALSE(consumed());
  // No marker either: no consume was sent for this identity, so a later join may keep it.
  EXPECT_EQ(store::get_client_metadata(target->store, kSpentLinkIdentityKey).value(), std::nullopt);
}

struct BoundaryRow {
  std::string name;
  std::function<void(Boundary&)> change;
  std::string text;  // empty: linked
};

TEST_F(ScriptedCompletionTest, TheCredentialsMustCarryTheBoundaryOfTheAdmit) {
  // One byte short of the 32 that a hash needs. The row takes its expected text from
  // md::decode_binary32, so it follows that function's wording.
  const std::string not_32_bytes = b64(md::Bytes(31, 0x42));
  // The device id, sequence, head hash and epoch must each equal the ADMIT's. committed_at is not
  // held to anything: neither a text that is no time nor null stops the link.
  const std::vector<BoundaryRow> rows = {
      {"another device id",
       [](Boundary& b) { b.device_id = "00000000-0000-4000-8000-000000000000"; },
       std::string(kBoundaryMismatch)},
      {"another sequence", [](Boundary& b) { b.sequence += 1; }, std::string(kBoundaryMismatch)},
      {"another head hash", [](Boundary& b) { b.head_hash = b64(md::Bytes(32, 0x42)); },
       std::string(kBoundaryMismatch)},
      {"another epoch", [](Boundary& b) { b.revocation_epoch += 1; },
       std::string(kBoundaryMismatch)},
      {"a head hash of 31 bytes", [&](Boundary& b) { b.head_hash = not_32_bytes; },
       md::decode_binary32(not_32_bytes).error().outermost_phrase()},
      {"a committed_at of any value", [](Boundary& b) { b.committed_at = R"("not a time")"; }, ""},
      {"a null committed_at", [](Boundary& b) { b.committed_at = "null"; }, ""},
  };
  for (const BoundaryRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A linked row leaves an account behind, so each row gets a store of its own.
    auto target = new_target(row.name);
    PlayedHandshake link = play(*target);
    const dt::SignedTransition admit = admit_of(link);
    Boundary boundary = boundary_of(admit);
    row.change(boundary);
    set_answers(pending_admit_body(admit), credentials_body(boundary), trust_body(admit));
    auto completed = complete(*target, std::move(link.target));
    const auto account = store::load_local_account(target->store).value();
    if (!row.text.empty()) {
      ASSERT_FALSE(completed);
      EXPECT_EQ(completed.error(), row.text);
      EXPECT_EQ(account, std::nullopt);
      continue;
    }
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(account, completed->account);
    EXPECT_EQ(completed->session.access_token, "new-access");
    // The marker is written before the consume and has to be gone after a link that worked; if it
    // stayed, the identity would count as spent.
    EXPECT_EQ(store::get_client_metadata(target->store, kSpentLinkIdentityKey).value(),
              std::nullopt);
  }
}

TEST_F(ScriptedCompletionTest, AChainWhoseAdmitTheIssuerDidNotSignLeavesNoAccount) {
  // The ADMIT names the issuer as actor but carries another key, and is signed by that key:
  // it matches the channel and its own signature, and only the chain's check refuses it.
  auto target = new_target("foreign actor key");
  PlayedHandshake link = play(*target);
  const crypto::CryptoState stranger = new_device_state(random_);
  // Takes over the fields of a good ADMIT and drops its signature. The key is replaced before
  // signing, because the signature covers the encoded transition with the key in it.
  dt::TrustTransition transition = admit_of(link).transition;
  transition.actor_signing_key = crypto::local_identity_keys(stranger).value().signing_key;
  const dt::SignedTransition admit = signed_by(transition, stranger);
  // Boundary and trust come from the final, re-signed ADMIT, so the consume's reply fits and the
  // run gets as far as the chain.
  set_answers(pending_admit_body(admit), credentials_body(boundary_of(admit)), trust_body(admit));
  const std::vector<dt::SignedTransition> chain{genesis_, admit};
  // The chain check is run here to get the expected text, and it has to refuse this chain, or the
  // test would show nothing.
  const auto refused = md::verify_trust_chain(chain, std::nullopt);
  ASSERT_FALSE(refused);

  auto completed = complete(*target, std::move(link.target));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), refused.error().outermost_phrase());
  // Unlike the refusals of the pending ADMIT, this one comes after the consume. Neither account
  // nor checkpoint may be left, but the marker stays and names the device id, so that a later join
  // replaces the identity.
  EXPECT_TRUE(consumed());
  EXPECT_EQ(store::load_local_account(target->store).value(), std::nullopt);
  EXPECT_EQ(store::load_trust_checkpoint(target->store).value(), std::nullopt);
  EXPECT_EQ(store::get_client_metadata(target->store, kSpentLinkIdentityKey).value(),
            transition.subject_device_id.to_string());
}

// The limit counts bytes, so 80 characters can be too many for 96. The name goes in after the
// handshake, so the completion itself has to refuse it. play sends nothing to server_, so the
// empty request list speaks for the completion alone.
TEST_F(ScriptedCompletionTest, LocalRefusalsComeBeforeAnyRequest) {
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "ж";
  auto target = new_target("long name");
  PlayedHandshake link = play(*target);
  link.target.device_name = cyrillic;  // 160 bytes in 80 characters
  auto completed = complete(*target, std::move(link.target));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), "display name must contain 1..=96 bytes");
  EXPECT_TRUE(server_.requests().empty());
}

// The marker has to be stored before the consume is sent; otherwise a run that failed after the
// consume could leave a used identity unmarked. The scripted answers are complete and agree with
// each other, so only the trigger ends this run.
TEST_F(ScriptedCompletionTest, AMarkerThatCannotBeWrittenEndsTheTaskBeforeTheConsume) {
  auto target = new_target("marker refused");
  {
    // The connection closes at the end of this block, but the trigger stays, as it is part of the
    // database file, and so it also meets the completion's own writes.
    auto connection = store::sqlite::Connection::open(target->store.path);
    ASSERT_TRUE(connection);
    // The key must be spelled like the value of kSpentLinkIdentityKey, or the trigger would not
    // fire. Other keys can still be written.
    ASSERT_TRUE(connection->execute(
        "CREATE TRIGGER no_marker BEFORE INSERT ON client_metadata "
        "WHEN NEW.key = 'link_spent_device_id' BEGIN SELECT RAISE(ABORT, 'no marker'); END"));
  }
  PlayedHandshake link = play(*target);
  const dt::SignedTransition admit = admit_of(link);
  set_answers(pending_admit_body(admit), credentials_body(boundary_of(admit)), trust_body(admit));
  auto completed = complete(*target, std::move(link.target));
  ASSERT_FALSE(completed);
  // The text given to RAISE comes first, then SQLite's extended code for a constraint broken by a
  // trigger: 19 + 7 * 256 = 1811.
  EXPECT_EQ(completed.error(), "no marker (SQLite result code 1811)");
  EXPECT_FALSE(consumed());
  EXPECT_EQ(store::load_local_account(target->store).value(), std::nullopt);
}

}  // namespace
}  // namespace linking_test
