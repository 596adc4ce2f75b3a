// The encryption state in the store: loading it under the process-wide lock, committing it
// alone or inside a transaction, and concurrent writers.

#include "zb/store/crypto_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store_test_support.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/wire/wire.hpp"

namespace zb::store::testing {
namespace {

using namespace std::chrono_literals;

// Fixed ids for the two sides, so that a test can look up a session, a pin or a roster device
// under the same id that the key bundles were generated with.
const Uuid kOwn = Uuid::parse("0a11ce00-0000-4000-8000-000000000001").value();
const Uuid kPeer = Uuid::parse("0b0b0000-0000-4000-8000-000000000002").value();

// Each test gets a freshly opened store with no identity in it, and calls store_new_identity()
// when it needs one. The keys and the peer's full state live in the fixture, so a test can compute
// what the other side would see.
class StoreCryptoState : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
  }

  // Creates and stores a new identity, as identity set-up does.
  void store_new_identity() {
    // A failed ASSERT in here ends this helper alone; the calling test runs on.
    auto state = crypto::generate_device_key_bundle(kOwn, random_);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    // The public bundle is copied out before the state is moved into the guard two lines below.
    own_bundle_ = state->public_bundle;
    // The guard is built from a lock and a state directly, because load_crypto_state fails as long
    // as nothing is stored. The lock goes with the guard when the function returns, so the caller
    // can load right away.
    CryptoStateGuard guard(CryptoStateLock::acquire().value(), store_, key_, std::move(*state));
    ASSERT_TRUE(guard.commit().has_value());
  }

  // The stored bytes read straight from the file, without the lock.
  Bytes stored_snapshot() {
    // Since no lock is needed, a test may call this while its own thread holds a guard. A store
    // without a snapshot gives empty bytes.
    const Rows rows = query(db_path(), "SELECT encrypted_snapshot FROM crypto_state");
    return rows.empty() ? Bytes{} : Bytes(rows[0][0].begin(), rows[0][0].end());
  }

  // A new outbound session towards the peer identity, as the peer `peer_id`.
  void add_session(crypto::CryptoState& state, const Uuid& peer_id) {
    // The session always uses the keys of peer_, whatever `peer_id` says, so one generated peer
    // can stand in for many. The change stays in memory until the guard that owns `state` is
    // committed or saved.
    auto session = crypto::Session::create_outbound(
        state.account, crypto::decode_curve25519_key(peer_.public_bundle.curve25519).value(),
        crypto::decode_curve25519_key(peer_.public_bundle.fallback_key).value(), random_);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    state.sessions[peer_id].push_back(std::move(*session));
  }

  // Takes the lock through load_crypto_state, so the calling thread must have let go of its guard
  // first; otherwise the load fails, the test is marked as failed and the count is 0.
  std::size_t stored_session_count() {
    auto guard = load_crypto_state(store_, key_);
    EXPECT_TRUE(guard.has_value()) << error_text(guard);
    std::size_t count = 0;
    if (guard) {
      // Sums over peers, since one peer may have several sessions: two for one peer and one for
      // another count as 3.
      for (const auto& [peer, sessions] : guard->state().sessions) count += sessions.size();
    }
    return count;
  }

  // Must stay declared before key_ and peer_: members are initialized in this order, and both draw
  // from this generator.
  SeededRandom random_{0xc0de};
  crypto::PickleKey key_ = crypto::PickleKey::generate(random_);
  crypto::CryptoState peer_ = crypto::generate_device_key_bundle(kPeer, random_).value();
  crypto::DeviceKeyBundle own_bundle_;
  LocalStore store_;
};

TEST_F(StoreCryptoState, WithoutASnapshotTheIdentityIsNotInitialized) {
  EXPECT_EQ(error_text(load_crypto_state(store_, key_)), "E2EE identity is not initialized");
  EXPECT_EQ(error_text(load_peer_pin(store_, key_, kPeer)), "E2EE identity is not initialized");
}

TEST_F(StoreCryptoState, CommittedIdentityLoadsBackOnlyUnderItsKey) {
  store_new_identity();
  {
    // The block ends the guard's life before the next load. With the guard still held, that load
    // would report the lock as taken instead of the wrong key.
    const auto guard = load_crypto_state(store_, key_);
    ASSERT_TRUE(guard.has_value()) << error_text(guard);
    EXPECT_EQ(guard->state().device_id, kOwn);
    EXPECT_EQ(guard->state().public_bundle, own_bundle_);
    EXPECT_TRUE(guard->state().sessions.empty());
  }
  EXPECT_EQ(error_text(load_crypto_state(store_, crypto::PickleKey::generate(random_))),
            "decrypt Olm account: BAD_ACCOUNT_KEY");
}

TEST_F(StoreCryptoState, UndecodableSnapshotFailsWithTheDecodersText) {
  {
    const auto lock = CryptoStateLock::acquire().value();
    // The save takes the bytes as they are and does not decode them, so the error surfaces at the
    // next load.
    ASSERT_TRUE(save_crypto_snapshot(store_, lock, Bytes{'{'}).has_value());
  }
  const auto guard = load_crypto_state(store_, key_);
  ASSERT_FALSE(guard.has_value());
  // Compares the contexts and leaves the cause alone, which carries the decoder's own wording.
  EXPECT_EQ(guard.error().contexts(), std::vector<std::string>{"decode encrypted crypto snapshot"});
}

// The sync and delivery passes pin whole peer accounts: a device of such a roster has the
// code that the peer computes for this device.
TEST_F(StoreCryptoState, PeerPinOfADeviceInAPinnedPeerAccount) {
  store_new_identity();
  // Builds a roster with one device, kPeer with the keys of peer_. The account and the device
  // state vary, while the sequence starts at 1.
  const auto peer_roster = [&](const char* account, crypto::DeviceState state) {
    crypto::VerifiedRoster roster;
    roster.checkpoint.account_id = Uuid::parse(account).value();
    roster.checkpoint.sequence = 1;
    roster.devices[kPeer] = {kPeer,
                             crypto::decode_ed25519_key(peer_.public_bundle.ed25519).value(),
                             crypto::decode_curve25519_key(peer_.public_bundle.curve25519).value(),
                             1, state};
    return roster;
  };
  const char* kFirst = "acc00000-0000-4000-8000-000000000001";
  // nullopt stands for no earlier checkpoint, as this account has not been pinned yet.
  ASSERT_TRUE(save_peer_account_pin(store_, std::nullopt,
                                    peer_roster(kFirst, crypto::DeviceState::revoked)));
  EXPECT_EQ(error_text(load_peer_pin(store_, key_, kPeer)), "peer identity is not pinned")
      << "a revoked device has no code";

  // Replacing a pin takes the checkpoint being replaced. Building the roster again gives the same
  // one as was saved, because the checkpoint is set from the account and sequence 1; the new
  // roster then moves on to sequence 2.
  const auto previous = peer_roster(kFirst, crypto::DeviceState::revoked).checkpoint;
  auto active = peer_roster(kFirst, crypto::DeviceState::active);
  active.checkpoint.sequence = 2;
  ASSERT_TRUE(save_peer_account_pin(store_, previous, active));
  // Pins this device on the peer's side, so that the expected code below is computed from the
  // peer's state, not from the one under test.
  peer_.peer_pins.emplace(kOwn, own_bundle_);
  const auto code = load_peer_pin(store_, key_, kPeer);
  ASSERT_TRUE(code.has_value()) << error_text(code);
  EXPECT_EQ(*code, crypto::pinned_peer_fingerprint(peer_, kOwn).value());
  EXPECT_EQ(error_text(load_peer_pin(store_, key_, kOwn)), "peer identity is not pinned");

  // A second account now lists the same device as active. The lookup has to refuse, as neither
  // roster takes precedence over the other.
  ASSERT_TRUE(save_peer_account_pin(
      store_, std::nullopt,
      peer_roster("acc00000-0000-4000-8000-000000000002", crypto::DeviceState::active)));
  EXPECT_EQ(error_text(load_peer_pin(store_, key_, kPeer)), "peer device is pinned by two accounts");
}

TEST_F(StoreCryptoState, PeerPinGivesTheFingerprintAndWritesNothing) {
  store_new_identity();
  EXPECT_EQ(error_text(load_peer_pin(store_, key_, kPeer)), "peer identity is not pinned");

  // Pins enter only through a snapshot: add the peer's bundle to the stored record.
  auto record = wire::read<crypto::EncryptedSnapshot>(stored_snapshot()).value();
  // The rest of the record stays as stored, so the snapshot still opens under key_.
  record.peer_pins.push_back(peer_.public_bundle);
  const std::string pinned = wire::write(record);
  {
    const auto lock = CryptoStateLock::acquire().value();
    ASSERT_TRUE(
        save_crypto_snapshot(store_, lock, Bytes(pinned.begin(), pinned.end())).has_value());
  }
  const auto fingerprint = load_peer_pin(store_, key_, kPeer);
  ASSERT_TRUE(fingerprint.has_value()) << error_text(fingerprint);
  // Decodes the stored bytes apart from load_peer_pin, to compute the expected fingerprint from
  // the pin inside the snapshot.
  crypto::CryptoState own = crypto::decode_crypto_snapshot(stored_snapshot(), key_).value();
  EXPECT_EQ(*fingerprint, crypto::pinned_peer_fingerprint(own, kPeer).value());
  // Byte equality shows that reading the pin did not save the state again.
  EXPECT_EQ(stored_snapshot(), Bytes(pinned.begin(), pinned.end()));
}

// The reader answers as load_peer_pin does after each change that the safety code shown
// must follow: of the snapshot, the pinned rosters, the key and the peer asked for.
TEST_F(StoreCryptoState, PeerPinReaderFollowsEveryChangeOfWhatThePinComesFrom) {
  // One reader serves all the steps, so whatever it might keep from an earlier call meets each
  // later change.
  PeerPinReader reader;
  const auto text_of = [](const Result<std::string>& code) {
    return code ? *code : error_text(code);
  };
  // Returns the text of the fresh load, so that each step can also check that the expected answer
  // itself is the intended one. Errors are compared as text just like codes.
  const auto answer = [&](const crypto::PickleKey& key, const Uuid& peer) {
    const std::string expected = text_of(load_peer_pin(store_, key, peer));
    EXPECT_EQ(text_of(reader.read(store_, key, peer)), expected);
    return expected;
  };
  EXPECT_EQ(answer(key_, kPeer), "E2EE identity is not initialized");
  store_new_identity();
  EXPECT_EQ(answer(key_, kPeer), "peer identity is not pinned");

  // A pin that enters the snapshot.
  auto record = wire::read<crypto::EncryptedSnapshot>(stored_snapshot()).value();
  record.peer_pins.push_back(peer_.public_bundle);
  const std::string pinned = wire::write(record);
  {
    const auto lock = CryptoStateLock::acquire().value();
    ASSERT_TRUE(save_crypto_snapshot(store_, lock, Bytes(pinned.begin(), pinned.end())));
  }
  const std::string code = answer(key_, kPeer);
  EXPECT_NE(code, "peer identity is not pinned");
  // Nothing has changed since the last call, so the answer must repeat.
  EXPECT_EQ(answer(key_, kPeer), code);

  // Another peer, first unpinned, then pinned by its account's roster.
  const Uuid other = Uuid::parse("0c0c0000-0000-4000-8000-000000000003").value();
  // The reader has just answered with a code for kPeer, which must not leak into the answer for
  // another peer.
  EXPECT_EQ(answer(key_, other), "peer identity is not pinned");
  crypto::VerifiedRoster roster;
  roster.checkpoint.account_id = Uuid::parse("acc00000-0000-4000-8000-000000000003").value();
  roster.checkpoint.sequence = 1;
  roster.devices[other] = {other, crypto::decode_ed25519_key(peer_.public_bundle.ed25519).value(),
                           crypto::decode_curve25519_key(peer_.public_bundle.curve25519).value(),
                           1, crypto::DeviceState::active};
  // This leaves the snapshot's bytes as they were: the pin comes in through the roster alone, and
  // the reader must notice it all the same.
  ASSERT_TRUE(save_peer_account_pin(store_, std::nullopt, roster));
  const std::string other_code = answer(key_, other);
  EXPECT_NE(other_code, "peer identity is not pinned");

  // A key that does not open the state, then a new identity under the right one.
  EXPECT_EQ(answer(crypto::PickleKey::generate(random_), other),
            "decrypt Olm account: BAD_ACCOUNT_KEY");
  // The failure under the wrong key must not stick once the right key is back.
  EXPECT_EQ(answer(key_, other), other_code);
  store_new_identity();
  // The roster pin of the other device is untouched; the own identity has changed, and the code
  // depends on both sides.
  EXPECT_NE(answer(key_, other), other_code);
}

TEST_F(StoreCryptoState, DroppedGuardKeepsTheStoredState) {
  store_new_identity();
  const Bytes before = stored_snapshot();
  {
    // The session is added to the guard's copy, and the block ends without a commit. The guard
    // must be gone before stored_session_count() takes the lock.
    auto guard = load_crypto_state(store_, key_).value();
    add_session(guard.state(), kPeer);
    // A pre-key message that opens no session: the state is not committed.
    const crypto::OlmMessage garbage{crypto::OlmMessageType::pre_key, Bytes(64, 0x42)};
    ASSERT_FALSE(crypto::Session::create_inbound(guard.state().account, {}, garbage).has_value());
  }
  EXPECT_EQ(stored_snapshot(), before);
  EXPECT_EQ(stored_session_count(), 0u);
}

TEST_F(StoreCryptoState, SaveInsideATransactionGoesWithTheOtherRows) {
  store_new_identity();
  const Bytes before = stored_snapshot();
  auto guard = load_crypto_state(store_, key_).value();
  add_session(guard.state(), kPeer);
  auto connection = open_store_connection(store_).value();

  // A failing step after the save takes the save back with it.
  const auto failed =
      sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
        if (auto saved = guard.save_in(connection); !saved) return saved;
        // The NULL makes this insert fail after the save has succeeded. The error returned from
        // the body rolls the transaction back, which is why the snapshot is unchanged below.
        return connection.execute("INSERT INTO decrypted_messages VALUES ('e', 'text', NULL)");
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(stored_snapshot(), before);

  // The same guard is used again: the rollback undid the rows, while the added session is still in
  // its memory.
  const auto saved =
      sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Status {
        if (auto done = guard.save_in(connection); !done) return done;
        return connection.execute("INSERT INTO decrypted_messages VALUES ('e', 'text', x'00')");
      });
  ASSERT_TRUE(saved.has_value()) << error_text(saved);
  // One row, from the second attempt; the first left none behind.
  EXPECT_EQ(query(db_path(), "SELECT count(*) FROM decrypted_messages"), (Rows{{"1"}}));
  EXPECT_NE(stored_snapshot(), before);
}

TEST_F(StoreCryptoState, LockIsNotTakenTwiceByOneThread) {
  store_new_identity();
  {
    auto guard = load_crypto_state(store_, key_).value();
    // A second acquire by the holding thread returns an error at once, where waiting would never
    // end.
    EXPECT_EQ(error_text(load_crypto_state(store_, key_)),
              "the encryption state is already locked by this thread");
    EXPECT_EQ(error_text(CryptoStateLock::acquire()),
              "the encryption state is already locked by this thread");
    // Moving the guard keeps the lock held.
    auto moved = std::move(guard);
    EXPECT_FALSE(CryptoStateLock::acquire().has_value());
  }
  // The moved guard was destroyed with the block, which frees the lock.
  EXPECT_TRUE(CryptoStateLock::acquire().has_value());
}

TEST_F(StoreCryptoState, OtherThreadsWaitWhileTheStateIsHeld) {
  store_new_identity();
  auto guard = load_crypto_state(store_, key_).value();
  std::atomic<bool> loaded = false;
  std::thread other([&] {
    auto second = load_crypto_state(store_, key_);
    EXPECT_TRUE(second.has_value()) << error_text(second);
    // It sees what the first holder committed.
    if (second) {
      EXPECT_EQ(second->state().sessions.size(), 1u);
    }
    loaded = true;
  });
  // Gives the other thread time to reach the lock. If it starts late, `loaded` is still false and
  // the check below holds.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(loaded.load());
  add_session(guard.state(), kPeer);
  // Commits before the guard is given up, so the waiting thread loads a snapshot that already has
  // one session.
  ASSERT_TRUE(guard.commit().has_value());
  { auto released = std::move(guard); }
  // The guard has to be released by now: joining while holding it would wait forever for a thread
  // that itself waits for the lock.
  other.join();
  EXPECT_TRUE(loaded.load());
}

TEST_F(StoreCryptoState, ConcurrentWritersNeverLoseAnUpdate) {
  store_new_identity();
  constexpr int kThreads = 4;
  constexpr int kUpdatesEach = 6;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        // The guard spans load, change and commit. If two writers could both load n sessions, each
        // would store n + 1 and one update would vanish. It also serializes the use of random_,
        // which the threads share, so the draws belong after this line.
        auto guard = load_crypto_state(store_, key_);
        ASSERT_TRUE(guard.has_value()) << error_text(guard);
        // Each update adds a session under a peer id of its own.
        add_session(guard->state(), Uuid::random(random_));
        ASSERT_TRUE(guard->commit().has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // 4 threads with 6 updates each must leave 24 sessions. The count comes after the joins, when no
  // writer holds the lock.
  EXPECT_EQ(stored_session_count(), static_cast<std::size_t>(kThreads * kUpdatesEach));
}

}  // namespace
}  // namespace zb::store::testing
