// The encryption state in the store under concurrent senders and a decrypting sync thread:
// every holder takes the encryption-state lock from load to save, so no session update is
// lost and no message key is used twice; a failed decryption's changes are not saved.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "queue_test_support.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store::testing {
namespace {

// Names this device: its key bundle is the one the store holds, while the peer's state never
// touches the store.
const Uuid kStoreDevice = uuid("0a000000-0000-4000-8000-0000000000a1");
const Uuid kSendPeer = uuid("0b000000-0000-4000-8000-0000000000b2");

// SetUp saves this device's state to a fresh store and keeps the peer's in memory, so a test can
// play both ends of the exchange. Only the stored side needs the encryption-state lock.
class StoreEncryptedSend : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    auto own = crypto::generate_device_key_bundle(kStoreDevice, random_);
    ASSERT_TRUE(own);
    // The public identity is taken here because `own` is moved into the guard below.
    own_bundle_ = crypto::local_identity_keys(*own).value();
    auto lock = CryptoStateLock::acquire();
    ASSERT_TRUE(lock);
    // The guard takes over both the lock and the state. It lives until SetUp returns, and the
    // tests can load the state only after that.
    CryptoStateGuard guard(std::move(*lock), store_, key_, std::move(*own));
    ASSERT_TRUE(guard.commit());
    auto peer = crypto::generate_device_key_bundle(kSendPeer, random_);
    ASSERT_TRUE(peer);
    peer_bundle_ = crypto::local_identity_keys(*peer).value();
    peer_.emplace(std::move(*peer));
  }

  // Loads the state afresh, so it sees only what was saved. The caller must hold no guard, since a
  // second load on the same thread fails.
  std::size_t stored_sessions_with_peer() {
    auto guard = load_crypto_state(store_, key_);
    EXPECT_TRUE(guard) << error_text(guard);
    const auto it = guard->state().sessions.find(kSendPeer);
    return it == guard->state().sessions.end() ? 0 : it->second.size();
  }

  // Encrypts with the peer's in-memory state and binds the envelope to conversation 1 and the
  // given event. A failure throws from `value()`.
  Bytes from_peer(const Uuid& event, std::string_view text) {
    return crypto::encrypt_for_trusted_device(*peer_, own_bundle_, conversation_id(1), event,
                                              "text", bytes_of(text), random_)
        .value();
  }

  // The fixed seed makes runs repeatable. It must stay declared before `key_`, whose initializer
  // draws from it.
  SeededRandom random_{42};
  crypto::PickleKey key_ = crypto::PickleKey::generate(random_);
  LocalStore store_;
  device_trust::DeviceBundle own_bundle_;
  device_trust::DeviceBundle peer_bundle_;
  std::optional<crypto::CryptoState> peer_;
};

TEST_F(StoreEncryptedSend, FailedDecryptionLeavesTheStoredStateAsItWas) {
  const Bytes envelope = from_peer(event_id(1), "hello");
  {
    // The inner block ends the guard's life before `stored_sessions_with_peer()` loads the state
    // again.
    auto guard = load_crypto_state(store_, key_);
    ASSERT_TRUE(guard);
    // The envelope was made for event 1 and is opened as event 2: decryption itself works and adds
    // a session, and only then does the binding check refuse the content.
    const auto content = crypto::decrypt_trusted_device_envelope(
        guard->state(), peer_bundle_, envelope, conversation_id(1), event_id(2));
    EXPECT_EQ(error_text(content), "trusted decrypted E2EE content binding mismatch");
    EXPECT_EQ(guard->state().sessions.at(kSendPeer).size(), 1u);  // changed in memory only
  }
  EXPECT_EQ(stored_sessions_with_peer(), 0u);
  // The message still opens for its own event, since the state was not advanced.
  auto guard = load_crypto_state(store_, key_);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(crypto::decrypt_trusted_device_envelope(guard->state(), peer_bundle_, envelope,
                                                      conversation_id(1), event_id(1)));
}

TEST_F(StoreEncryptedSend, LockIsNotReentrantOnOneThread) {
  auto guard = load_crypto_state(store_, key_);
  ASSERT_TRUE(guard);
  // The second load reports an error instead of waiting, which on one thread would never end.
  EXPECT_FALSE(load_crypto_state(store_, key_));
}

// Three senders encrypt and promote claimed plaintexts while one thread decrypts the peer's
// messages, all on one store; afterwards the peer reads every message in the order it was
// encrypted.
TEST_F(StoreEncryptedSend, ConcurrentSendersAndDecryptionKeepEveryMessageReadable) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 16;
  constexpr int kIncoming = 16;
  constexpr std::int64_t kNow = 5'000'000;
  // One conversation per message: the messages of one conversation wait for each other.
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    // Event ids run from 0 to 47 here and from 1000 to 1015 for the peer's messages, so no two
    // messages share a stored row.
    ASSERT_TRUE(enqueue_pending_plaintext(store_, event_id(n), conversation_id(n), "text",
                                          bytes_of(fmt::format("message {}", n)), kNow));
  }
  std::vector<Bytes> incoming;
  for (int n = 0; n < kIncoming; ++n) {
    // The peer encrypts everything before the threads start, so its state is used by the main
    // thread alone.
    incoming.push_back(from_peer(event_id(1000 + n), fmt::format("incoming {}", n)));
  }

  std::mutex order_mutex;
  std::vector<std::pair<PendingPlaintextItem, Bytes>> sent_in_order;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      // Each sender has its own generator, because `random_` would otherwise be shared between
      // threads without a lock.
      SeededRandom random(100 + s);
      for (int round = 0; round < kPerSender; ++round) {
        // Three senders of 16 rounds claim exactly the 48 queued rows, so no claim comes back
        // empty. All claims use the same time, so no lease runs out meanwhile.
        auto items = claim_pending_plaintexts(store_, kNow + 1000, 1);
        ASSERT_TRUE(items) << error_text(items);
        ASSERT_EQ(items->size(), 1u);
        const PendingPlaintextItem& item = items->front();
        auto guard = load_crypto_state(store_, key_);
        ASSERT_TRUE(guard) << error_text(guard);
        auto envelope = crypto::encrypt_for_trusted_device(
            guard->state(), peer_bundle_, item.conversation_id, item.client_event_id,
            item.content_kind, item.plaintext, random);
        ASSERT_TRUE(envelope) << error_text(envelope);
        // Encoded after the encryption, so the snapshot holds the advanced session. The promotion
        // saves it together with the outbox row while the guard still holds the lock.
        auto snapshot = guard->encode();
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(promote_plaintext_to_outbox(store_, guard->lock(), item, *envelope, *snapshot));
        // Taken while the guard is still alive, so the recorded order is the order of encryption.
        // Recording after the lock was released would let another sender slip in between.
        const std::lock_guard recorded(order_mutex);
        sent_in_order.emplace_back(item, std::move(*envelope));
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < kIncoming; ++n) {
      auto guard = load_crypto_state(store_, key_);
      ASSERT_TRUE(guard) << error_text(guard);
      auto content = crypto::decrypt_trusted_device_envelope(
          guard->state(), peer_bundle_, incoming[n], conversation_id(1), event_id(1000 + n));
      ASSERT_TRUE(content) << error_text(content);
      auto connection = open_store_connection(store_);
      ASSERT_TRUE(connection);
      // The message and the advanced state are saved in one transaction. A state saved without its
      // message would leave an envelope that can no longer be opened.
      const Status saved = sqlite::in_transaction(
          *connection, sqlite::TransactionKind::immediate, [&]() -> Status {
            if (auto stored = store_decrypted_message(*connection, content->client_event_id,
                                                      content->content_kind, content->body);
                !stored) {
              return stored;
            }
            return guard->save_in(*connection);
          });
      ASSERT_TRUE(saved) << error_text(saved);
    }
  });
  for (std::thread& thread : threads) thread.join();

  // A failed ASSERT inside a thread only leaves that thread's function, so the count also shows a
  // sender that stopped early.
  ASSERT_EQ(sent_in_order.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM outbox"),
            (Rows{{std::to_string(kSenders * kPerSender)}}));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM pending_plaintext_messages"), (Rows{{"0"}}));
  for (const auto& [item, envelope] : sent_in_order) {
    auto content = crypto::decrypt_trusted_device_envelope(*peer_, own_bundle_, envelope,
                                                           item.conversation_id,
                                                           item.client_event_id);
    ASSERT_TRUE(content) << error_text(content);
    EXPECT_EQ(content->body, item.plaintext);
  }
  // Promotion stores a readable copy of each sent message too: 48 sent and 16 received give 64
  // rows.
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM decrypted_messages"),
            (Rows{{std::to_string(kSenders * kPerSender + kIncoming)}}));
}

}  // namespace
}  // namespace zb::store::testing
