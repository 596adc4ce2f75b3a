// The new device's join against the devserver: with the creation task on the trusted device,
// with an issuer played step by step over a seeded link, the identity it makes, keeps or
// replaces, the refusals that come before any request, and the log lines of a run.

#include <gmock/gmock.h>

#include <future>

#include "devserver/devserver_api.hpp"
#include "linking_fixture.hpp"
#include "zb/base/base64.hpp"
#include "zb/delivery/identity_publication.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/net/log.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/client_metadata.hpp"

namespace linking_test {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDisplayNameRule = "display name must contain 1..=96 bytes";
constexpr std::string_view kFrameRejected = "Noise relay frame rejected";

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The snapshot of a store and, when it decodes under `key`, its identity.
struct StoredIdentity {
  std::optional<Bytes> snapshot;
  std::optional<device_trust::DeviceBundle> identity;
};

// The lock is held while loading and let go on return, so a join can take it afterwards. EXPECT
// with an early return stands in for ASSERT, which gtest allows only in functions that return
// void.
StoredIdentity stored_identity(const store::LocalStore& store, const net::PickleKey& key) {
  auto lock = store::CryptoStateLock::acquire();
  EXPECT_TRUE(lock);
  if (!lock) return {};
  auto snapshot = store::load_crypto_snapshot(store, *lock);
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  // The outer result is a failed read, the inner optional a store without a snapshot. Both give an
  // empty record, but only the first fails the test.
  if (!snapshot || !*snapshot) return {};
  auto state =
      crypto::decode_crypto_snapshot(**snapshot, crypto::PickleKey::from_bytes(key).value());
  if (!state) return {**snapshot, std::nullopt};
  return {**snapshot, crypto::local_identity_keys(*state).value()};
}

// The issuer's two steps of the handshake, played by the test over the issuer's relay.
struct PlayedIssuer {
  // link_id addresses the relay, while state carries a link id of its own. One test changes the
  // latter alone, so that the frame still reaches the target but names another link.
  md::MultiDeviceClient client;
  md::IssuerNoiseState state;
  Uuid link_id;
  device_trust::Digest32 capability_hash{};
  device_trust::Digest32 origin_hash{};
};

// Takes the target's frame 1 from the relay and sends the answer as the issuer's frame 1. It polls
// once and does not wait, so the target's frame has to be at the server already. The state stays
// in issuer, because issuer_finish_noise needs it for the target's next frame.
asio::awaitable<Status> answer_target(PlayedIssuer& issuer) {
  auto polled = co_await md::poll_issuer_relay(
      issuer.client, issuer.link_id, 0, issuer.capability_hash, issuer.origin_hash, test::now_ms());
  if (!polled) co_return std::unexpected(polled.error());
  if (polled->frames.empty()) co_return fail("no target frame 1 before the first poll");
  auto message_2 = md::issuer_answer_target_hello(issuer.state, polled->frames.front().data);
  if (!message_2) co_return std::unexpected(message_2.error());
  auto sent = co_await md::send_issuer_relay_frame(issuer.client, issuer.link_id, 1,
                                                   std::move(*message_2), issuer.capability_hash,
                                                   issuer.origin_hash, test::now_ms());
  if (!sent) co_return std::unexpected(sent.error());
  co_return Status{};
}

asio::awaitable<Result<md::RelayPeerFrames>> target_frames_after(const PlayedIssuer& issuer,
                                                                 std::uint16_t after) {
  co_return co_await md::poll_issuer_relay(issuer.client, issuer.link_id, after,
                                           issuer.capability_hash, issuer.origin_hash,
                                           test::now_ms());
}

// The text must decode to at least as many bytes as the digest has, as copy_n reads that many. A
// 32-byte digest is 43 characters of unpadded base64.
device_trust::Digest32 digest_of(std::string_view text) {
  const auto bytes = base64_decode(text, Base64::url_unpadded).value();
  device_trust::Digest32 digest{};
  std::copy_n(bytes.begin(), digest.size(), digest.begin());
  return digest;
}

// The tests reach the other end in three ways: link_both runs the creation task along with the
// join, seeded_issuer with answering_clock lets the test play the issuer, and unknown_link_code
// ends the join at its first relay frame, which is enough to see what it did with the stored
// identity.
class JoinDevserverTest : public LinkingDevserverTest {
 protected:
  TargetLinkJoin join(NewDevice& device, md::ManualLinkCode code, const LinkingServices& services,
                      std::string name = "Ноутбук") {
    return run_join({device.store, std::move(code), std::move(name)}, services);
  }

  // A code of this server for a link it does not know: a join that gets as far as the relay
  // ends with the refused first frame.
  md::ManualLinkCode unknown_link_code() {
    md::ManualLinkCode code{server_->origin(), session_.account_id, Uuid::random(random_), {}};
    random_.fill(code.capability.bytes);
    return code;
  }

  // Creates the key entry when there is none, so a call before a join settles the key that the
  // join will find. It also reads the entry, so a test that counts reads must not call it first.
  net::PickleKey target_key(NewDevice& device) {
    return net::load_or_create_pickle_key(device.credentials, device.random).value();
  }

  // A link that this device created on the server; its code goes to `seeded_code_`.
  test::SeededLink seed_link() {
    auto seeded = test::seed_link(*server_, session_.device_id);
    EXPECT_TRUE(seeded) << seeded.error().to_string();
    seeded_code_ = md::parse_manual_link_code(seeded.value().link_code).value();
    return *seeded;
  }

  // The seeded link's issuer, ready for the test to play its steps.
  PlayedIssuer seeded_issuer() {
    // Has to come first: it fills seeded_code_, which start_issuer_noise reads below.
    const test::SeededLink seeded = seed_link();
    auto client = md::new_multi_device_client(store_, server_->origin(), session_.access_token,
                                              session_.device_id);
    auto guard =
        store::load_crypto_state(store_, crypto::PickleKey::from_bytes(pickle_key_).value());
    const auto bundle = crypto::local_identity_keys(guard.value().state()).value();
    // The checkpoint is made up, with a head hash of one repeated byte. A join is still expected
    // to succeed with it, so this stage does not hold it against the account's chain.
    crypto::TrustCheckpoint checkpoint{session_.account_id, 1, {}, 0};
    checkpoint.head_hash.fill(0x5C);
    auto state =
        md::start_issuer_noise(seeded_code_, bundle, checkpoint, seeded.expires_at_ms, random_);
    return {std::move(client.value()), std::move(state.value()), seeded.link_id,
            digest_of(seeded.capability_hash), digest_of(seeded.origin_hash)};
  }

  // A clock for the joining device that plays the issuer's answer at the reading given to the
  // first poll, so that the answer is there before that poll.
  ClockDouble answering_clock(PlayedIssuer& issuer) {
    // Readings count from 0: the join reads the clock for its first send (0), the first poll (1),
    // the hello (2) and the last send (3). At reading 1 the target's frame 1 has been sent, which
    // answer_target needs. issuer is held by reference and must outlive the clock.
    return ClockDouble([this, &issuer](int reading) {
      if (reading == 1) {
        // The clock is read in the middle of the join, so the issuer's calls get a thread and a
        // runtime of their own. get() holds the reading back until the answer is sent.
        answered_ = std::async(std::launch::async, [&issuer] {
                      net::WorkerRuntime runtime;
                      return runtime.run(answer_target(issuer));
                    }).get();
      }
      return test::now_ms();
    });
  }

  std::string log() const { return server_->log() + server_->output(); }

  md::ManualLinkCode seeded_code_;
  // Starts as a failure, so a join that ends before its first poll cannot pass for one that was
  // answered.
  Status answered_ = fail("the issuer never answered");
};

TEST_F(JoinDevserverTest, TheNewDeviceReachesTheIssuersWordsAndTranscript) {
  auto run = link_both(target_);
  ASSERT_TRUE(run.created) << run.created.error();
  ASSERT_TRUE(run.joined) << run.joined.error();
  const PendingTargetLink& pending = *run.joined;

  EXPECT_EQ(pending.handshake.sas_text, run.created->handshake.sas_text);
  EXPECT_EQ(pending.handshake.transcript, run.created->handshake.transcript);
  EXPECT_EQ(pending.code, md::parse_manual_link_code(run.created->link.code.view()).value());
  EXPECT_EQ(pending.device_name, "Ноутбук");
  // The record carries the identity that the join stored, and the issuer saw that device.
  const StoredIdentity stored = stored_identity(target_.store, target_key(target_));
  ASSERT_TRUE(stored.identity);
  EXPECT_EQ(pending.identity, *stored.identity);
  EXPECT_EQ(run.created->handshake.target_device_id, pending.identity.device_id);
  // The join wrote no account of its own.
  EXPECT_FALSE(store::load_local_account(target_.store).value());
}

TEST_F(JoinDevserverTest, TheIdentityOfAJoinWhoseRelayFailedIsTheOneTheNextJoinUses) {
  seed_link();
  // With the server down the join fails at its first send, by which time it has already stored its
  // identity.
  ASSERT_TRUE(server_->stop());
  auto failed = join(target_, seeded_code_, target_services(target_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "send Noise relay frame");
  const StoredIdentity first = stored_identity(target_.store, target_key(target_));
  ASSERT_TRUE(first.identity);

  ASSERT_TRUE(server_->restart());
  auto run = link_both(target_);
  ASSERT_TRUE(run.created) << run.created.error();
  ASSERT_TRUE(run.joined) << run.joined.error();
  EXPECT_EQ(run.joined->identity, *first.identity);
  EXPECT_EQ(run.created->handshake.target_device_id, first.identity->device_id);
  // Comparing the bytes, not just the identity, shows that the second join left the snapshot as it
  // was.
  EXPECT_EQ(stored_identity(target_.store, target_key(target_)).snapshot, first.snapshot);
}

TEST_F(JoinDevserverTest, AnIssuerThatAnsweredBeforeTheFirstPollIsFoundByThatPoll) {
  PlayedIssuer issuer = seeded_issuer();
  ClockDouble clock = answering_clock(issuer);
  auto joined = join(target_, seeded_code_, target_services(target_, clock, recording_sleeper()));
  // Checked before joined, so a failure of the played issuer is reported as such and not as the
  // join error it leads to.
  ASSERT_TRUE(answered_) << answered_.error().to_string();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(waits_.empty());
  // The send, the one poll, the hello and the last send.
  EXPECT_EQ(clock.readings(), 4);

  net::WorkerRuntime runtime;
  auto third = runtime.run(target_frames_after(issuer, 1));
  ASSERT_TRUE(third) << third.error().to_string();
  ASSERT_EQ(third->frames.size(), 1u);
  EXPECT_EQ(third->frames.front().sequence, 2);
  // Moves the state out, so issuer can take no further step. The target's frame 2 ends the
  // handshake, and only with it does the issuer get its words and transcript.
  auto channel = md::issuer_finish_noise(std::move(issuer.state), third->frames.front().data);
  ASSERT_TRUE(channel) << channel.error().to_string();
  EXPECT_EQ(channel->sas_text, joined->handshake.sas_text);
  EXPECT_EQ(channel->transcript, joined->handshake.transcript);
}

TEST_F(JoinDevserverTest, AHelloForAnotherLinkEndsTheJoinWithTheNoiseLayersText) {
  PlayedIssuer issuer = seeded_issuer();
  // Changed after start_issuer_noise, while the relay calls go on using issuer.link_id and the
  // seeded hashes. The server therefore passes the frame on, and it is the target that has to
  // notice the wrong link.
  issuer.state.link_id = Uuid::random(random_);
  ClockDouble clock = answering_clock(issuer);
  auto joined = join(target_, seeded_code_, target_services(target_, clock, recording_sleeper()));
  ASSERT_TRUE(answered_) << answered_.error().to_string();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "issuer Noise hello binding mismatch");
  // Nothing after the hello was sent.
  net::WorkerRuntime runtime;
  auto third = runtime.run(target_frames_after(issuer, 1));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_TRUE(third->frames.empty());
}

// The identity stays the same across joins, but the link id and the words come from the new link,
// so nothing of the first handshake is carried over.
TEST_F(JoinDevserverTest, ASecondJoinHoldsTheWordsOfItsOwnLink) {
  auto first = link_both(target_);
  ASSERT_TRUE(first.created && first.joined);
  auto second = link_both(target_);
  ASSERT_TRUE(second.created) << second.created.error();
  ASSERT_TRUE(second.joined) << second.joined.error();

  EXPECT_EQ(second.joined->code.link_id, second.created->link.link_id);
  EXPECT_NE(second.joined->code.link_id, first.joined->code.link_id);
  EXPECT_EQ(second.joined->handshake.sas_text, second.created->handshake.sas_text);
  EXPECT_NE(second.joined->handshake.sas_text, first.joined->handshake.sas_text);
  EXPECT_EQ(second.joined->identity, first.joined->identity);
}

struct RefusalCase {
  std::string name;
  std::string device_name;
  std::function<void(NewDevice&)> prepare;
  std::string text;  // empty: the join goes on to the relay
};

// Each refusal is judged by what did not happen: no relay request, no stored snapshot and, but for
// the unreadable key, no read of the key entry. The last row is the counterpart, a name of exactly
// 96 bytes that gets as far as the relay.
TEST_F(JoinDevserverTest, LocalRefusalsComeBeforeTheCredentialStoreAndAnyRequest) {
  const std::string relay = "/noise -> ";
  // The Cyrillic letter takes two bytes in UTF-8, so 48 of them make 96 and pass, while 49 make 98
  // and fail. Three blanks are refused although they are three bytes, so the raw length is not all
  // that counts.
  const std::vector<RefusalCase> cases = {
      {"a device with a local account", "Ноутбук",
       [](NewDevice& device) {
         ASSERT_TRUE(store::save_local_account(
             device.store, {Uuid::random(device.random), Uuid::random(device.random), "Я"}));
       },
       std::string(kAccountAlreadyActive)},
      {"49 Cyrillic letters, 98 bytes", repeated("ж", 49), {}, std::string(kDisplayNameRule)},
      {"80 Cyrillic letters, 160 bytes", repeated("ж", 80), {}, std::string(kDisplayNameRule)},
      {"97 ASCII letters", std::string(97, 'a'), {}, std::string(kDisplayNameRule)},
      {"three blanks", "   ", {}, std::string(kDisplayNameRule)},
      {"a key entry that cannot be read", "Ноутбук",
       [](NewDevice& device) { device.credentials.fail_read(net::kPickleKeyAccount); },
       std::string(net::kPickleKeyUnreadable)},
      {"48 Cyrillic letters, 96 bytes", repeated("ж", 48), {}, ""},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    NewDevice device;
    device.store = new_device_store(row.name);
    if (row.prepare) row.prepare(device);
    // The server's log runs on over the rows, so each row compares with the count taken just
    // before its join.
    const std::size_t relayed = occurrences(log(), relay);
    auto joined = join(device, unknown_link_code(), target_services(device), row.device_name);
    ASSERT_FALSE(joined);
    if (row.text.empty()) {
      EXPECT_EQ(joined.error(), kFrameRejected);
      EXPECT_EQ(occurrences(log(), relay), relayed + 1);
      continue;
    }
    EXPECT_EQ(joined.error(), row.text);
    EXPECT_EQ(occurrences(log(), relay), relayed) << log();
    // The row with the unreadable key is left out, since there the read itself is what fails.
    if (row.text != net::kPickleKeyUnreadable) {
      EXPECT_EQ(device.credentials.reads(net::kPickleKeyAccount), 0);
    }
    // Nothing was stored for a refused join.
    auto lock = store::CryptoStateLock::acquire();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(store::load_crypto_snapshot(device.store, *lock).value());
  }
}

struct IdentityCase {
  std::string name;
  // Stores what the device holds before the join; gives the device id of a stored identity.
  std::function<std::optional<Uuid>(NewDevice&, const crypto::PickleKey& key)> prepare;
  bool replaced;  // a new identity, else the stored one byte for byte
};

// Stores an identity for a join to find and gives back its id. Under a key other than the
// device's, the result is a snapshot that the join cannot open. The lock ends with the function,
// so the join can take it next.
Uuid store_new_identity(NewDevice& device, const crypto::PickleKey& key) {
  auto lock = store::CryptoStateLock::acquire();
  auto state = delivery::create_stored_identity(device.store, lock.value(),
                                                Uuid::random(device.random), key, device.random);
  return state.value().device_id;
}

// Two things decide: whether the snapshot decodes under the device's key, and whether the marker
// names its device id. An identity is kept only when it decodes and the marker is absent or names
// another device.
TEST_F(JoinDevserverTest, AStoredIdentityIsReusedAndOneThatDoesNotDecodeOrWasSpentIsReplaced) {
  const std::vector<IdentityCase> cases = {
      {"no snapshot", [](NewDevice&, const crypto::PickleKey&) { return std::optional<Uuid>(); },
       true},
      {"a snapshot under another pickle key",
       [](NewDevice& device, const crypto::PickleKey&) -> std::optional<Uuid> {
         return store_new_identity(device, crypto::PickleKey::generate(device.random));
       },
       true},
      {"bytes that are not a snapshot",
       [](NewDevice& device, const crypto::PickleKey&) {
         auto lock = store::CryptoStateLock::acquire();
         const std::string text = "not a snapshot";
         EXPECT_TRUE(store::save_crypto_snapshot(
             device.store, lock.value(),
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
         return std::optional<Uuid>();
       },
       true},
      {"an identity that decodes",
       [](NewDevice& device, const crypto::PickleKey& key) -> std::optional<Uuid> {
         return store_new_identity(device, key);
       },
       false},
      {"an identity that a failed completion spent",
       [](NewDevice& device, const crypto::PickleKey& key) -> std::optional<Uuid> {
         // This identity decodes under the device's key; the marker with its own id is what makes
         // the join replace it.
         const Uuid spent = store_new_identity(device, key);
         EXPECT_TRUE(
             store::set_client_metadata(device.store, kSpentLinkIdentityKey, spent.to_string()));
         return spent;
       },
       true},
      {"a marker left for an identity already replaced",
       [](NewDevice& device, const crypto::PickleKey& key) -> std::optional<Uuid> {
         // The marker names a random id, not the stored one, so the identity stays and just the
         // marker is cleared.
         EXPECT_TRUE(store::set_client_metadata(device.store, kSpentLinkIdentityKey,
                                                Uuid::random(device.random).to_string()));
         return store_new_identity(device, key);
       },
       false},
  };
  for (const IdentityCase& row : cases) {
    SCOPED_TRACE(row.name);
    NewDevice device;
    device.store = new_device_store(row.name);
    // Made before prepare runs, so that a row can store its identity under the very key that the
    // join will load.
    const net::PickleKey key = target_key(device);
    const std::optional<Uuid> before_id =
        row.prepare(device, crypto::PickleKey::from_bytes(key).value());
    const StoredIdentity before = stored_identity(device.store, key);

    // The server does not know this link, so the join fails at its first frame. By then the
    // identity has been chosen and stored, which is what this test looks at.
    auto joined = join(device, unknown_link_code(), target_services(device));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), kFrameRejected);

    const StoredIdentity after = stored_identity(device.store, key);
    ASSERT_TRUE(after.identity) << "the stored identity does not decode under the device's key";
    if (row.replaced) {
      EXPECT_NE(after.snapshot, before.snapshot);
      if (before_id) {
        EXPECT_NE(after.identity->device_id, *before_id);
      }
      // Index 14 is the version digit: eight digits, a dash, four digits and a dash come before
      // it, 8 + 1 + 4 + 1 = 14.
      EXPECT_EQ(after.identity->device_id.to_string()[14], '4') << "a random version-4 id";
    } else {
      EXPECT_EQ(after.snapshot, before.snapshot);
      EXPECT_EQ(after.identity->device_id, before_id);
    }
    // Holds for kept and replaced identities alike: once a join has acted on the marker, it must
    // not be left to affect the next one.
    EXPECT_EQ(store::get_client_metadata(device.store, kSpentLinkIdentityKey).value(),
              std::nullopt);
  }
}

TEST_F(JoinDevserverTest, NoLogLineOfAJoinHoldsTheCodeOrTheCapability) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  net::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto run = link_both(target_);
  // Has to come before the asserts: the sink holds references to the locals above, and a failing
  // ASSERT returns from the test at once.
  net::set_log_sink({});
  ASSERT_TRUE(run.created) << run.created.error();
  ASSERT_TRUE(run.joined) << run.joined.error();

  const std::string code(run.created->link.code.view());
  std::string code_without_dashes = code;
  std::erase(code_without_dashes, '-');
  const auto& capability = run.joined->code.capability.bytes;
  // The same secrets in several forms: the code as shown, the code without its dashes and first
  // three characters, and the raw capability in both base64 alphabets, which differ in the
  // characters for 62 and 63.
  const std::vector<std::string> secrets = {code, code_without_dashes.substr(3),
                                            base64_encode(capability, Base64::url_unpadded),
                                            base64_encode(capability, Base64::std_unpadded)};
  std::lock_guard lock(lines_mutex);
  std::string client_lines;
  for (const std::string& line : lines) client_lines += line + "\n";
  // The join's requests are among the lines, so an empty log does not pass for a clean one.
  ASSERT_THAT(client_lines, HasSubstr("/noise"));
  for (const std::string& text : {client_lines, log()}) {
    for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  // The devserver's line names the kind of credential and not its value. It shows that the
  // capability did reach the server in this run, so its absence from the logs means something.
  EXPECT_NE(log().find("/noise -> 200 credentials=x-link-capability"), std::string::npos);
}

}  // namespace
}  // namespace linking_test
