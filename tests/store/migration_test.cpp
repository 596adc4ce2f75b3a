// Opening older files: the checkpoint column, the read-state seed, the summary rebuild and
// the peer fill, their markers, and a migration that fails half-way.

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "zb/store/schema.hpp"

namespace zb::store::testing {
namespace {

// Serves both as the device in the `local_account` row and as a sender of events, which is how the
// migrations tell own events from the peer's.
constexpr const char* kOwnDeviceText = "00000000-0000-4000-8000-00000000000a";
// The manual clock stands at this time, so the timestamps a migration writes can be compared
// exactly.
constexpr std::int64_t kMigrationTime = 1'700'000'000'123;

// The checkpoint table as files had it before the roster snapshot hash, with one row.
constexpr const char* kOldCheckpointTable = R"sql(
DROP TABLE local_trust_checkpoint;
CREATE TABLE local_trust_checkpoint (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    account_id TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    head_hash BLOB NOT NULL CHECK (length(head_hash) = 32),
    revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0)
);
INSERT INTO local_trust_checkpoint VALUES (1, 'account', 4, zeroblob(32), 0);
)sql";

// Each test creates a current file, turns it back into an older or damaged one with plain SQL, and
// then calls `reopen()`, where the migrations under test run. The helpers write rows directly, so
// no store code keeps the tables consistent for them.
class StoreMigrations : public StoreTest {
 protected:
  // A current file whose markers then get the given values (nullopt: no row).
  void prepare(std::optional<std::string> read_marker, std::optional<std::string> summary_marker) {
    // The first opening creates the tables and sets its own markers, so the markers are deleted
    // afterwards and only the requested ones put back.
    open_store();
    execute(db_path(), "DELETE FROM client_metadata");
    if (read_marker) set_marker(kReadStateMarker, *read_marker);
    if (summary_marker) set_marker(kSummaryProjectionMarker, *summary_marker);
  }
  // Inserts without replacing, so the key must have no row yet. The value goes into the SQL text
  // unescaped and must not contain a quote.
  void set_marker(std::string_view key, const std::string& value) {
    execute(db_path(),
            "INSERT INTO client_metadata VALUES ('" + std::string(key) + "', '" + value + "')");
  }
  // Tells a missing row (nullopt) from a stored empty value, a difference the rollback test relies
  // on.
  std::optional<std::string> marker(std::string_view key) {
    const Rows rows = query(
        db_path(), "SELECT value FROM client_metadata WHERE key = '" + std::string(key) + "'");
    return rows.empty() ? std::nullopt : std::optional(rows[0][0]);
  }
  // `peer` is pasted in as SQL, not as text: the default gives a real NULL, and a device id must
  // bring its own quotes, as in "'known-peer'".
  void add_conversation(const std::string& id, const std::string& kind, int last_sequence,
                        std::int64_t created_at_ms, const std::string& peer = "NULL") {
    execute(db_path(), "INSERT INTO local_conversations VALUES ('" + id + "', '" + kind +
                           "', 't', " + peer + ", " + std::to_string(created_at_ms) + ", " +
                           std::to_string(last_sequence) + ")");
  }
  // The sequence also makes the event id and the body: 4 gives 'event-4' and 'cipher-4'.
  // `add_plaintext` builds the same id, so equal numbers belong together.
  void add_event(int sequence, const std::string& conversation, const std::string& sender,
                 const std::string& created_at = "2024-01-01T00:00:00Z") {
    execute(db_path(), "INSERT INTO cached_events VALUES (" + std::to_string(sequence) + ", '" +
                           conversation + "', '" + sender + "', 'event-" +
                           std::to_string(sequence) + "', 'message', CAST('cipher-" +
                           std::to_string(sequence) + "' AS BLOB), '" + created_at + "')");
  }
  // Stores the decrypted copy for the event of that number. 'plain-N' against 'cipher-N' shows
  // which of the two bodies a summary took.
  void add_plaintext(int sequence, const std::string& content_kind) {
    execute(db_path(), "INSERT INTO decrypted_messages VALUES ('event-" + std::to_string(sequence) +
                           "', '" + content_kind + "', CAST('plain-" + std::to_string(sequence) +
                           "' AS BLOB))");
  }
  void add_own_account() {
    execute(db_path(),
            std::string(
                "INSERT INTO local_account VALUES (1, '00000000-0000-4000-8000-0000000000ff', '") +
                kOwnDeviceText + "', 'me')");
  }
  // Bodies are blobs, so they are cast to text for comparison, and the order by id keeps the
  // expected rows stable.
  Rows summaries() {
    return query(
        db_path(),
        "SELECT conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id, "
        "latest_event_kind, CAST(latest_body AS TEXT), latest_decrypted, latest_content_kind, "
        "unread_count, cached_event_count FROM conversation_summary_projection "
        "ORDER BY conversation_id");
  }
  // Returns the result unchecked, so that a test can also look at a failed opening.
  Result<LocalStore> reopen() { return open_local_store(db_path(), clock_); }

  ManualClock clock_{kMigrationTime};
};

TEST_F(StoreMigrations, CheckpointTableGainsTheRosterHashColumn) {
  open_store();
  // Puts the older table, with one row, in place of the current one. The row shows that the column
  // is added to the existing table without losing data.
  execute(db_path(), kOldCheckpointTable);
  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(
      query(db_path(), "SELECT name FROM pragma_table_info('local_trust_checkpoint') ORDER BY cid"),
      (Rows{{"singleton"},
            {"account_id"},
            {"sequence"},
            {"head_hash"},
            {"revocation_epoch"},
            {"roster_snapshot_hash"}}));
  // The old row has no known roster hash, so it reads NULL after the upgrade rather than some
  // filler value.
  EXPECT_EQ(query(db_path(), "SELECT account_id, roster_snapshot_hash FROM local_trust_checkpoint"),
            (Rows{{"account", "NULL"}}));
  // The added column keeps its length check.
  execute(db_path(), "UPDATE local_trust_checkpoint SET roster_snapshot_hash = zeroblob(32)");
  // Goes through a connection of its own so that the refused statement can be examined: 32 bytes
  // were accepted above, 31 must not be.
  auto connection = open_store_connection(LocalStore{db_path()});
  EXPECT_FALSE(
      connection->execute("UPDATE local_trust_checkpoint SET roster_snapshot_hash = zeroblob(31)")
          .has_value());
}

// One stored value of the read-state marker (nullopt for no row) and whether the migration is
// expected to run for it.
struct MarkerCase {
  const char* name;
  std::optional<std::string> stored;
  bool runs;
};

// GoogleTest calls this to print the parameter, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreReadStateMarker : public StoreMigrations,
                             public ::testing::WithParamInterface<MarkerCase> {};

// Runs the same file through every marker value. Where the migration runs, conversations without a
// read mark get one at their last sequence; where it does not, both tables stay as they were.
TEST_P(StoreReadStateMarker, SeedsReadStateAndClearsUnreadCountsUnlessDone) {
  const auto& c = GetParam();
  prepare(c.stored, "1");  // the summary rebuild stays out of this test
  // With last sequences 7 and 0 the first two conversations should be seeded at 7 and 0. The third
  // already has a mark at 3 and must keep it, although its last sequence is 9.
  add_conversation("c-seven", "direct", 7, 10);
  add_conversation("c-zero", "group", 0, 20);
  add_conversation("c-read", "direct", 9, 30);
  execute(db_path(), "INSERT INTO conversation_read_state VALUES ('c-read', 3, 111)");
  // Both summaries start with unread messages, so clearing them can be told from leaving them
  // alone. 'c-zero' has no summary, and none is created for it.
  execute(db_path(),
          "INSERT INTO conversation_summary_projection(conversation_id, unread_count) "
          "VALUES ('c-seven', 5), ('c-read', 2)");

  ASSERT_TRUE(reopen().has_value());
  const std::string now = std::to_string(kMigrationTime);
  if (c.runs) {
    // The new marks carry the clock's time, while the existing row keeps both its sequence and its
    // old time 111.
    EXPECT_EQ(query(db_path(), "SELECT * FROM conversation_read_state ORDER BY conversation_id"),
              (Rows{{"c-read", "3", "111"}, {"c-seven", "7", now}, {"c-zero", "0", now}}));
    // The count of 'c-read' is cleared as well, even though its read mark stays behind its last
    // sequence.
    EXPECT_EQ(query(db_path(), "SELECT unread_count FROM conversation_summary_projection"),
              (Rows{{"0"}, {"0"}}));
  } else {
    EXPECT_EQ(query(db_path(), "SELECT * FROM conversation_read_state"),
              (Rows{{"c-read", "3", "111"}}));
    EXPECT_EQ(
        query(db_path(),
              "SELECT unread_count FROM conversation_summary_projection ORDER BY unread_count"),
        (Rows{{"2"}, {"5"}}));
  }
  EXPECT_EQ(marker(kReadStateMarker), "1");
}

// Only the exact text "1" counts as done. An empty value, "0" or "1 " with a trailing blank makes
// the migration run again.
INSTANTIATE_TEST_SUITE_P(Markers, StoreReadStateMarker,
                         ::testing::Values(MarkerCase{"absent", std::nullopt, true},
                                           MarkerCase{"zero", "0", true},
                                           MarkerCase{"empty", "", true},
                                           MarkerCase{"one_with_blank", "1 ", true},
                                           MarkerCase{"done", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds one conversation for each source of a summary: no events, a mixture of read, own, special
// and undecrypted events, and a single event with no plaintext and an unusable time.
TEST_F(StoreMigrations, SummaryRebuildFromCachedEvents) {
  // The read-state marker is already "1", so nothing is seeded: 'c-undecrypted' stays without a
  // read mark and its event must still count as unread.
  prepare("1", "0");
  add_own_account();
  // Without events the summary falls back to the conversation's creation time, 5000, and has no
  // latest event.
  add_conversation("a-empty", "direct", 0, 5000);
  add_conversation("b-busy", "group", 7, 6000);
  add_conversation("c-undecrypted", "direct", 1, 7000);
  // Events 1 and 2 are covered by this mark, so only events 3 to 7 can count as unread.
  execute(db_path(), "INSERT INTO conversation_read_state VALUES ('b-busy', 2, 0)");
  add_event(1, "b-busy", "peer");
  add_plaintext(1, "text");            // at or below the read mark
  add_event(2, "b-busy", "peer");      // at the read mark, no plaintext
  add_event(3, "b-busy", kOwnDeviceText);  // the device's own
  add_event(4, "b-busy", "peer");
  add_plaintext(4, "edit");  // does not count as a new message
  add_event(5, "b-busy", "peer");
  add_plaintext(5, "call_hangup");  // neither
  add_event(6, "b-busy", "peer");   // undecrypted: counts as text
  // The fraction of the second is dropped in the summary: 10:00:00.900 becomes 1709287200000,
  // which ends on the whole second.
  add_event(7, "b-busy", "peer", "2024-03-01T10:00:00.900Z");
  add_plaintext(7, "reply");
  // A time that cannot be parsed does not fail the rebuild: the conversation's creation time,
  // 7000, is used instead.
  add_event(8, "c-undecrypted", "peer", "not a time");
  // A stale summary is replaced.
  execute(db_path(),
          "INSERT INTO conversation_summary_projection(conversation_id, latest_sequence, "
          "unread_count) VALUES ('b-busy', 99, 42)");

  ASSERT_TRUE(reopen().has_value());
  // For 'b-busy', event 3 is the device's own, 4 is an edit and 5 a hang-up, which leaves 6 and 7:
  // unread 2 out of 7 cached events. The latest body is the plaintext where there is one
  // ('plain-7'), otherwise the ciphertext with the decrypted flag at 0 ('cipher-8').
  EXPECT_EQ(summaries(),
            (Rows{{"a-empty", "0", "5000", "NULL", "NULL", "NULL", "0", "text", "0", "0"},
                  {"b-busy", "7", "1709287200000", "event-7", "message", "plain-7", "1", "reply",
                   "2", "7"},
                  {"c-undecrypted", "8", "7000", "event-8", "message", "cipher-8", "0", "text", "1",
                   "1"}}));
  EXPECT_EQ(marker(kSummaryProjectionMarker), "1");
}

TEST_F(StoreMigrations, SummaryRebuildRunsOnlyWhileItsMarkerIsNotOne) {
  prepare("1", "1");
  add_conversation("a", "direct", 0, 5000);
  ASSERT_TRUE(reopen().has_value());
  // The conversation exists but has no summary, so an empty result proves that the rebuild was
  // skipped.
  EXPECT_TRUE(summaries().empty());
  // Setting the marker back is enough to request a rebuild at the next opening, which then sets it
  // to "1" again.
  execute(db_path(), std::string("UPDATE client_metadata SET value = '0' WHERE key = '") +
                         std::string(kSummaryProjectionMarker) + "'");
  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(summaries().size(), 1u);
  EXPECT_EQ(marker(kSummaryProjectionMarker), "1");
}

// Unlike the two marker migrations, the peer fill has no marker. It looks only at direct
// conversations whose peer is NULL, so it can run at every opening without changing a peer it
// filled before.
TEST_F(StoreMigrations, PeerFillTakesTheNewestOtherDeviceOfDirectConversationsOnEveryOpen) {
  open_store();
  add_own_account();
  // The newest event here, number 4, comes from this device, so the fill has to go back to number
  // 3 and take 'peer-two', not the older 'peer-one'.
  add_conversation("direct-mixed", "direct", 0, 1);
  add_conversation("direct-own-only", "direct", 0, 1);
  // A peer that is already set wins over the events: 'peer-one' sends the only event, and
  // 'known-peer' still stays.
  add_conversation("direct-known", "direct", 0, 1, "'known-peer'");
  // A group has no single peer, so its column stays NULL although another device wrote in it.
  add_conversation("group", "group", 0, 1);
  add_event(1, "direct-mixed", "peer-one");
  add_event(2, "direct-mixed", kOwnDeviceText);
  add_event(3, "direct-mixed", "peer-two");
  add_event(4, "direct-mixed", kOwnDeviceText);
  add_event(5, "direct-own-only", kOwnDeviceText);
  add_event(6, "direct-known", "peer-one");
  add_event(7, "group", "peer-one");

  ASSERT_TRUE(reopen().has_value());
  const std::string peers =
      "SELECT conversation_id, peer_device_id FROM local_conversations ORDER BY 1";
  EXPECT_EQ(query(db_path(), peers), (Rows{{"direct-known", "known-peer"},
                                           {"direct-mixed", "peer-two"},
                                           {"direct-own-only", "NULL"},
                                           {"group", "NULL"}}));

  // A later event from another device fills the remaining peer at the next opening, and the
  // filled ones stay as they are.
  add_event(8, "direct-own-only", "peer-three");
  // Newer than the event that gave 'peer-two', yet without effect, because that conversation is no
  // longer missing its peer.
  add_event(9, "direct-mixed", "peer-four");
  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(query(db_path(), peers), (Rows{{"direct-known", "known-peer"},
                                           {"direct-mixed", "peer-two"},
                                           {"direct-own-only", "peer-three"},
                                           {"group", "NULL"}}));
}

// A peer stored as a device of the own account (the first member that was not this device)
// moves to the other account's member, or is cleared, at every opening.
TEST_F(StoreMigrations, APeerOfTheOwnAccountIsMendedAtOpen) {
  open_store();
  add_own_account();
  // This row makes 'sibling' a second device of the own account. Without it, nothing would tell
  // that device from a real peer.
  execute(db_path(), "INSERT INTO local_account_devices VALUES ('sibling', 'Bob', 'linux', "
                     "'active', 0, NULL, 0)");
  add_conversation("direct-sibling", "direct", 0, 1, "'sibling'");
  add_conversation("direct-sibling-only", "direct", 0, 1, "'sibling'");
  // Here the stored peer is this very device, which is replaced in the same way as a sibling.
  add_conversation("direct-self", "direct", 0, 1, std::string("'") + kOwnDeviceText + "'");
  add_conversation("direct-other", "direct", 0, 1, "'peer-b'");
  // Both conversations get the same four members, two of them own devices. 'direct-sibling' must
  // change its peer, while 'direct-other' already has a valid one and must keep it, even though
  // the other would get 'peer-a'.
  for (const char* member : {"sibling", kOwnDeviceText, "peer-b", "peer-a"}) {
    execute(db_path(), std::string("INSERT INTO local_conversation_members VALUES "
                                   "('direct-sibling', '") + member + "'), ('direct-other', '" +
                           member + "')");
  }
  execute(db_path(), "INSERT INTO local_conversation_members VALUES ('direct-sibling-only', "
                     "'sibling')");
  // Neither the member list nor the events of this conversation name a device of another account,
  // so its peer can only be cleared.
  add_event(1, "direct-sibling-only", "sibling");
  // This conversation has no member rows, so its peer comes from the events: the sibling's is
  // passed over and 'peer-c' is taken.
  add_event(2, "direct-self", "sibling");
  add_event(3, "direct-self", "peer-c");

  ASSERT_TRUE(reopen().has_value());
  // 'direct-sibling' gets 'peer-a' although 'peer-b' was inserted before it, so insertion order
  // does not decide.
  EXPECT_EQ(query(db_path(), "SELECT conversation_id, peer_device_id FROM local_conversations "
                             "ORDER BY 1"),
            (Rows{{"direct-other", "peer-b"},
                  {"direct-self", "peer-c"},
                  {"direct-sibling", "peer-a"},
                  {"direct-sibling-only", "NULL"}}));
}

// Without a `local_account` row it is unknown which device is the own one, so the peer stays NULL
// even though an event from 'peer-one' is there. The opening itself still succeeds.
TEST_F(StoreMigrations, PeerFillNeedsALocalAccount) {
  open_store();
  add_conversation("direct", "direct", 0, 1);
  add_event(1, "direct", "peer-one");
  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(query(db_path(), "SELECT peer_device_id FROM local_conversations"), (Rows{{"NULL"}}));
}

TEST_F(StoreMigrations, OldestFileIsBroughtUpToDateInOneOpening) {
  // Neither marker exists, and together with the old checkpoint table this makes every migration
  // due in the same opening.
  prepare(std::nullopt, std::nullopt);
  execute(db_path(), kOldCheckpointTable);
  add_own_account();
  add_conversation("d", "direct", 2, 100);
  add_event(1, "d", "peer");
  add_event(2, "d", "peer", "2024-03-01T10:00:00Z");

  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(query(db_path(),
                  "SELECT count(*) FROM pragma_table_info('local_trust_checkpoint') "
                  "WHERE name = 'roster_snapshot_hash'"),
            (Rows{{"1"}}));
  // The mark is seeded at the conversation's last sequence, 2, with the clock's time.
  EXPECT_EQ(query(db_path(), "SELECT * FROM conversation_read_state"),
            (Rows{{"d", "2", std::to_string(kMigrationTime)}}));
  // The rebuild runs after the read-state seed, so both events count as read.
  EXPECT_EQ(
      summaries(),
      (Rows{{"d", "2", "1709287200000", "event-2", "message", "cipher-2", "0", "text", "0", "2"}}));
  EXPECT_EQ(query(db_path(), "SELECT peer_device_id FROM local_conversations"), (Rows{{"peer"}}));
  EXPECT_EQ(marker(kReadStateMarker), "1");
  EXPECT_EQ(marker(kSummaryProjectionMarker), "1");
}

TEST_F(StoreMigrations, FailedMarkerMigrationRollsBackAndRunsAgainNextTime) {
  // The read-state migration is marked as done, so the summary rebuild is the only marker
  // migration left that can fail.
  prepare("1", std::nullopt);
  add_own_account();
  add_conversation("d", "direct", 1, 100);
  add_event(1, "d", "peer");
  // The value 77 cannot come from a rebuild, whose result would be 1. It therefore shows whether
  // the old row survived.
  execute(db_path(),
          "INSERT INTO conversation_summary_projection(conversation_id, latest_sequence) "
          "VALUES ('d', 77)");
  // The trigger lets the rebuild delete the old summaries and fails it at the first insert, that
  // is, in the middle of its work.
  execute(db_path(),
          "CREATE TRIGGER block_rebuild BEFORE INSERT ON conversation_summary_projection "
          "BEGIN SELECT RAISE(ABORT, 'rebuild blocked'); END");

  const auto failed = reopen();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("rebuild blocked"), std::string::npos);
  // The error of the statement reaches the caller as it is, without any context added on the way.
  EXPECT_TRUE(failed.error().contexts().empty()) << failed.error().to_string();
  // The delete before the insert is undone, the marker stays unset, the peer fill after it did
  // not run.
  EXPECT_EQ(query(db_path(), "SELECT latest_sequence FROM conversation_summary_projection"),
            (Rows{{"77"}}));
  EXPECT_EQ(marker(kSummaryProjectionMarker), std::nullopt);
  EXPECT_EQ(query(db_path(), "SELECT peer_device_id FROM local_conversations"), (Rows{{"NULL"}}));

  execute(db_path(), "DROP TRIGGER block_rebuild");
  // Nothing has to be repaired by hand: the unset marker makes this opening repeat the rebuild,
  // and the peer fill follows it.
  ASSERT_TRUE(reopen().has_value());
  EXPECT_EQ(query(db_path(), "SELECT latest_sequence FROM conversation_summary_projection"),
            (Rows{{"1"}}));
  EXPECT_EQ(marker(kSummaryProjectionMarker), "1");
  EXPECT_EQ(query(db_path(), "SELECT peer_device_id FROM local_conversations"), (Rows{{"peer"}}));
}

}  // namespace
}  // namespace zb::store::testing
