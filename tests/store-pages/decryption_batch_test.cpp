// Listing the cached events that still wait for decryption, and storing a decrypted batch
// with its encryption snapshot all or nothing.

#include <gtest/gtest.h>

#include "pages_test_support.hpp"
#include "zb/store/decryption_batches.hpp"

namespace zb::store::testing {
namespace {

// Drives the listing of cached events that lack a plaintext, and the batch save that writes
// plaintexts together with a crypto snapshot. Each save goes through save(), which takes the
// crypto state lock for that one call and hands back the lock's error if it cannot be had. The
// tests then read the tables back with plain SQL through snapshot() and decrypted(), or list
// again, to see what was kept.
class DecryptionBatch : public PagesTest {
 protected:
  Status save(const std::vector<DecryptedMessage>& messages, std::string_view snapshot) {
    auto lock = CryptoStateLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    return save_decryption_batch(store_, *lock, messages, bytes(snapshot));
  }
  Rows snapshot() {
    return query(store_.path, "SELECT CAST(encrypted_snapshot AS TEXT) FROM crypto_state");
  }
  Rows decrypted() {
    // Sorted by event id, so an expected list has to give its rows in id order and not in the
    // order of the batch.
    return query(store_.path, "SELECT content_kind, CAST(plaintext AS TEXT) FROM"
                              " decrypted_messages ORDER BY client_event_id");
  }
};

TEST_F(DecryptionBatch, ListsEventsOfOneKindWithoutPlaintext) {
  cache(3);
  cache(1);
  cache(2);
  // Event 2 gains a plaintext and drops out of the list; events 1 and 3 come back in that order
  // although 3 was cached first.
  decrypt(event_id(2), "text", "done");
  execute(store_.path, "INSERT INTO cached_events VALUES (4, '" + kConversation.to_string() +
                           "', '" + kPeerDevice.to_string() + "', '" + event_id(4).to_string() +
                           "', 'message.olm.group.v1', x'0a0b', '2026-12-15T10:00:00+00:00')");
  auto single = list_undecrypted_events(store_, "message.olm.v1");
  ASSERT_TRUE(single) << error_text(single);
  EXPECT_EQ(*single,
            (std::vector<UndecryptedEvent>{
                {event_id(1), kConversation, kPeerDevice, "message.olm.v1", bytes("cipher1")},
                {event_id(3), kConversation, kPeerDevice, "message.olm.v1", bytes("cipher3")}}));
  auto group = list_undecrypted_events(store_, "message.olm.group.v1");
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 1u);
  EXPECT_EQ(group->front().ciphertext, (Bytes{0x0a, 0x0b}));
  EXPECT_TRUE(list_undecrypted_events(store_, "no.such.kind").value().empty());

  // One unreadable conversation id fails the whole listing: event 1 is still well formed, yet no
  // partial list comes back.
  execute(store_.path, "UPDATE cached_events SET conversation_id = 'x' WHERE server_sequence = 3");
  EXPECT_FALSE(list_undecrypted_events(store_, "message.olm.v1"));
}

TEST_F(DecryptionBatch, RefusesEmptyPartsBeforeTheDatabase) {
  const DecryptedMessage good{event_id(1), "text", bytes("x")};
  const DecryptedMessage empty{event_id(2), "text", {}};
  struct Case {
    std::vector<DecryptedMessage> messages;
    std::string snapshot;
  };
  // No messages, then no snapshot, then a good message followed by one with an empty plaintext.
  // The last shows that one empty item refuses the whole batch, since nothing of event 1 is
  // stored.
  for (const Case& c : {Case{{}, "snap"}, Case{{good}, ""}, Case{{good, empty}, "snap"}}) {
    EXPECT_EQ(error_text(save(c.messages, c.snapshot)),
              "decryption batch and crypto snapshot cannot be empty");
  }
  EXPECT_TRUE(decrypted().empty());
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(DecryptionBatch, StoresMessagesAndSnapshotTogether) {
  cache(1);
  cache(2);
  ASSERT_TRUE(save({{event_id(1), "text", bytes("one")}, {event_id(2), "delete", bytes("{}")}},
                   "snapshot-1"));
  EXPECT_EQ(decrypted(), (Rows{{"text", "one"}, {"delete", "{}"}}));
  EXPECT_EQ(snapshot(), (Rows{{"snapshot-1"}}));
  // The summary follows: event 2 is the latest and no longer counts as unread.
  EXPECT_EQ(query(store_.path, "SELECT unread_count, latest_content_kind, latest_decrypted"
                               " FROM conversation_summary_projection"),
            (Rows{{"1", "delete", "1"}}));
  EXPECT_TRUE(list_undecrypted_events(store_, "message.olm.v1").value().empty());
}

TEST_F(DecryptionBatch, AFailingItemLeavesNothing) {
  cache(1);
  ASSERT_TRUE(save({{event_id(1), "text", bytes("old")}}, "snapshot-1"));
  // The second item's write fails inside the transaction.
  execute(store_.path,
          "CREATE TRIGGER refuse BEFORE INSERT ON decrypted_messages"
          " WHEN NEW.content_kind = 'poison' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Event 1's new text passes the trigger, whose condition matches only 'poison', so finding "old"
  // and snapshot-1 below means that no part of this batch stayed.
  EXPECT_FALSE(save({{event_id(1), "text", bytes("new")}, {event_id(2), "poison", bytes("x")}},
                    "snapshot-2"));
  EXPECT_EQ(decrypted(), (Rows{{"text", "old"}}));
  EXPECT_EQ(snapshot(), (Rows{{"snapshot-1"}}));
}

}  // namespace
}  // namespace zb::store::testing
