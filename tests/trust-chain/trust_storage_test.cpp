/*
 * Exercises the local store that keeps the pinned trust state: the checkpoint, the transitions,
 * the roster snapshot and the device list. Tests build a chain, verify it, write it with
 * replace_trust_state or refresh_trust_state, and read the parts back through expect_pinned. Both
 * writes take the checkpoint the caller believes is pinned and are refused if the store holds
 * another, which the stale and racing tests check. Other tests edit the database directly with SQL
 * to see how loading reacts to changed or missing rows. Each test has its own database directory.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "chain_builder.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/trust_storage.hpp"

namespace chain_test {
namespace {

namespace md = zb::multi_device;
namespace st = zb::store;
using zb::crypto::DeviceState;
using zb::crypto::TrustCheckpoint;
using zb::crypto::VerifiedRoster;
using zb::wire::AccountDevice;

// Appears in a device list but in no chain, so it stands for a device the roster does not know.
const TestDevice F = test_device(6);

// Verifies without a pin. ASSERT macros need a function returning void, so the check is an EXPECT,
// and callers must pass a chain that verifies.
VerifiedRoster verified(const ChainBuilder& builder) {
  auto roster = md::verify_trust_chain(builder.chain(), std::nullopt);
  EXPECT_TRUE(roster) << roster.error().to_string();
  return *roster;
}

template <class T>
bool is_absent(const zb::Result<std::optional<T>>& loaded) {
  // True only when loading succeeded and found nothing. An error gives false, so a failed load
  // cannot pass for an empty store.
  return loaded && !loaded->has_value();
}

class TrustStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("trust_storage_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. A missing directory is
    // not an error here.
    std::filesystem::remove_all(dir_);
    auto store = st::open_local_store(dir_ / "client.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unopened store.
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = *store;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Works through a connection of its own, past the store's functions, to create states they would
  // not write. A failed ASSERT returns from this helper, not from the calling test.
  void sql(const std::string& statement) {
    auto connection = zb::store::sqlite::Connection::open(store_.path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(statement.c_str())) << statement;
  }

  // Pins G(A), Admit(B) with both listed.
  ChainBuilder pin_two_devices() {
    ChainBuilder builder;
    builder.genesis(A).admit(A, B);
    const std::vector<AccountDevice> devices{listed(A, DeviceState::active, 1, true),
                                             listed(B, DeviceState::active, 2)};
    // Passing nullopt states that nothing is pinned yet, so this helper works only on a store
    // without a pin.
    EXPECT_TRUE(st::replace_trust_state(store_, std::nullopt, verified(builder), devices,
                                        builder.chain()));
    // Returned so that a test can extend the same chain and refresh from it.
    return builder;
  }

  // Reads the state back in three ways and requires them to agree: the stored checkpoint, the
  // roster verified again from the stored transitions, and the stored snapshot.
  void expect_pinned(const ChainBuilder& builder) {
    const VerifiedRoster roster = verified(builder);
    const auto checkpoint = st::load_trust_checkpoint(store_);
    // Two levels are checked: the load succeeded, and it found a value. The double dereference
    // below needs both.
    ASSERT_TRUE(checkpoint && *checkpoint);
    EXPECT_EQ(**checkpoint, roster.checkpoint);
    const auto reverified = st::load_trust_transitions(store_);
    ASSERT_TRUE(reverified && *reverified) << (reverified ? "" : reverified.error().to_string());
    EXPECT_EQ(**reverified, roster);
    const auto snapshot = st::load_verified_roster(store_, roster.checkpoint);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(**snapshot, roster);
  }

  std::filesystem::path dir_;
  st::LocalStore store_;
};

TEST_F(TrustStorage, EmptyStoreHoldsNothing) {
  const auto devices = st::list_account_devices(store_);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(is_absent(st::load_trust_checkpoint(store_)));
  EXPECT_TRUE(is_absent(st::load_trust_transitions(store_)));
  // With nothing pinned, asking for a roster gives an absent value. Once a checkpoint is pinned,
  // asking with a different one is an error.
  EXPECT_TRUE(is_absent(st::load_verified_roster(store_, TrustCheckpoint{})));
}

TEST_F(TrustStorage, ReplaceThenRefreshMovesThePinnedState) {
  ChainBuilder builder = pin_two_devices();
  expect_pinned(builder);
  // Taken before the revocation is added, because the refresh must name the state that is in the
  // store at that moment.
  const TrustCheckpoint previous = verified(builder).checkpoint;
  builder.revoke(A, B);
  const std::vector<AccountDevice> devices{listed(A, DeviceState::active, 1, true),
                                           listed(B, DeviceState::revoked, 2)};
  // The roster covers the whole chain, while the transitions are just the new ones. The first two
  // are already stored, so the suffix begins at index 2 and holds the revocation.
  const auto refreshed = st::refresh_trust_state(store_, previous, verified(builder), devices,
                                                 std::span(builder.chain()).subspan(2));
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  expect_pinned(builder);
  const auto listed_devices = st::list_account_devices(store_);
  ASSERT_TRUE(listed_devices);
  EXPECT_EQ(*listed_devices, devices);
}

TEST_F(TrustStorage, ReplaceFromAStaleCheckpointChangesNothing) {
  const ChainBuilder pinned = pin_two_devices();
  ChainBuilder other(uuid_filled(0xB0));
  other.genesis(C);
  const std::vector<AccountDevice> devices{listed(C, DeviceState::active)};
  // Three wrong beliefs about the store: that nothing is pinned, that the new chain is already
  // pinned, and that the pinned chain still ends at its genesis.
  const std::vector<std::optional<TrustCheckpoint>> stale = {
      std::nullopt, verified(other).checkpoint, verified(ChainBuilder().genesis(A)).checkpoint};
  for (const auto& verified_from : stale) {
    const auto refused =
        st::replace_trust_state(store_, verified_from, verified(other), devices, other.chain());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), "pinned trust checkpoint changed while replacing trust state");
    // Checked after each refusal, since a partly written replacement would show up here as a mix
    // of both chains.
    expect_pinned(pinned);
  }
  // The same call succeeds once it names the pinned checkpoint, even though the new chain belongs
  // to another account.
  ASSERT_TRUE(st::replace_trust_state(store_, verified(pinned).checkpoint, verified(other), devices,
                                      other.chain()));
  expect_pinned(other);
}

TEST_F(TrustStorage, OfTwoRacingReplacementsOneWinsAndTheOtherChangesNothing) {
  std::vector<ChainBuilder> chains(2, ChainBuilder());
  chains[0].genesis(A);
  chains[1].genesis(C).admit(C, D);
  const std::vector<std::vector<AccountDevice>> devices = {
      {listed(A, DeviceState::active)},
      {listed(C, DeviceState::active), listed(D, DeviceState::active)}};
  // Sized before the threads start, so each writes its own element and nothing is reallocated. The
  // results are read after both joins.
  std::vector<zb::Status> results(2);
  // Holds each thread until both have arrived, so the two writes start as close together as
  // possible.
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = st::replace_trust_state(store_, std::nullopt, verified(chains[i]), devices[i],
                                           chains[i].chain());
    });
  }
  for (auto& thread : threads) thread.join();
  // The two flags must differ, so both succeeding and both failing are errors. If the first result
  // is good, winner is 0 and 1 - winner picks the loser.
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const std::size_t winner = results[0] ? 0 : 1;
  EXPECT_EQ(results[1 - winner].error().cause(),
            "pinned trust checkpoint changed while replacing trust state");
  expect_pinned(chains[winner]);
  // The device list must come from the same writer as the chain, which shows that the two are
  // replaced together.
  EXPECT_EQ(st::list_account_devices(store_), devices[winner]);
}

TEST_F(TrustStorage, OfTwoRacingRefreshesOneWinsAndTheOtherIsRolledBack) {
  const ChainBuilder base = pin_two_devices();
  const TrustCheckpoint previous = verified(base).checkpoint;
  // Two copies of the pinned chain that then diverge: in one A revokes B, in the other B revokes
  // A. Each is valid alone, but both start from the same checkpoint, so only one can follow it.
  std::vector<ChainBuilder> chains{base, base};
  chains[0].revoke(A, B);
  chains[1].revoke(B, A);
  const std::vector<std::vector<AccountDevice>> devices = {
      {listed(A, DeviceState::active), listed(B, DeviceState::revoked)},
      {listed(B, DeviceState::active), listed(A, DeviceState::revoked)}};
  std::vector<zb::Status> results(2);
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = st::refresh_trust_state(store_, previous, verified(chains[i]), devices[i],
                                           std::span(chains[i].chain()).subspan(2));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const std::size_t winner = results[0] ? 0 : 1;
  EXPECT_EQ(results[1 - winner].error().cause(),
            "pinned trust checkpoint changed while refreshing the roster");
  // The loser's transition must be gone too. If it remained beside the winner's, the stored chain
  // would not verify to the winner's roster.
  expect_pinned(chains[winner]);
  EXPECT_EQ(st::list_account_devices(store_), devices[winner]);
}

TEST_F(TrustStorage, RefreshFromAnOldCheckpointIsRefused) {
  ChainBuilder builder = pin_two_devices();
  // Copied before the revocation, to compare with the store after the refusal.
  const ChainBuilder pinned = builder;
  const TrustCheckpoint old = verified(ChainBuilder().genesis(A)).checkpoint;
  builder.revoke(A, B);
  const std::vector<AccountDevice> devices{listed(A, DeviceState::active),
                                           listed(B, DeviceState::revoked)};
  // The roster and the suffix do continue the pinned chain. Only the claimed starting checkpoint
  // is out of date, and that alone must stop the refresh.
  const auto refused = st::refresh_trust_state(store_, old, verified(builder), devices,
                                               std::span(builder.chain()).subspan(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), "pinned trust checkpoint changed while refreshing the roster");
  expect_pinned(pinned);
}

TEST_F(TrustStorage, SnapshotIsAttachedOnlyToThePinnedCheckpoint) {
  const ChainBuilder builder = pin_two_devices();
  const VerifiedRoster roster = verified(builder);
  // Removes the link between checkpoint and snapshot and leaves the snapshot text in place.
  // Loading must then report no roster rather than an error.
  sql("UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL");
  EXPECT_TRUE(is_absent(st::load_verified_roster(store_, roster.checkpoint)));

  VerifiedRoster elsewhere = roster;
  // The devices are unchanged, but the sequence no longer equals the pinned one, so the snapshot
  // may not be attached.
  elsewhere.checkpoint.sequence = 1;
  const auto refused = st::commit_roster_snapshot(store_, elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), "pinned checkpoint changed while committing roster snapshot");
  EXPECT_TRUE(is_absent(st::load_verified_roster(store_, roster.checkpoint)));

  // Committing with the pinned checkpoint restores the link, and all three ways of reading agree
  // again.
  ASSERT_TRUE(st::commit_roster_snapshot(store_, roster));
  expect_pinned(builder);

  TrustCheckpoint other_head = roster.checkpoint;
  // The stored state is intact here. The caller asks with another head, and that is an error
  // rather than an absent value.
  other_head.head_hash[0] ^= 1;
  const auto changed = st::load_verified_roster(store_, other_head);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().cause(), "stored trust checkpoint changed while loading roster");
}

TEST_F(TrustStorage, StoredSnapshotIsCheckedOverItsReEncoding) {
  const ChainBuilder builder = pin_two_devices();
  const TrustCheckpoint checkpoint = verified(builder).checkpoint;
  // Adds white space and an unknown member without touching the devices. Loading must still
  // succeed, so the commitment covers the decoded roster encoded anew, not the stored bytes.
  sql("UPDATE client_metadata SET value = ' ' || replace(value, '\"devices\":', '\"extra\":[1], \"devices\" : ') "
      "WHERE key = 'verified_roster_snapshot'");
  const auto loaded = st::load_verified_roster(store_, checkpoint);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().to_string());
  EXPECT_EQ(**loaded, verified(builder));

  // This edit leaves readable JSON but changes the meaning: the active devices become revoked. The
  // new encoding differs from the one the checkpoint commits to, so loading fails.
  sql("UPDATE client_metadata SET value = replace(value, '\"state\":\"active\"', '\"state\":\"revoked\"') "
      "WHERE key = 'verified_roster_snapshot'");
  const auto changed = st::load_verified_roster(store_, checkpoint);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().cause(),
            "verified roster snapshot does not match pinned checkpoint commitment");

  // Text that does not parse fails earlier, while decoding. The outer phrase is compared because
  // the inner cause belongs to the decoder.
  sql("UPDATE client_metadata SET value = '{' WHERE key = 'verified_roster_snapshot'");
  const auto unreadable = st::load_verified_roster(store_, checkpoint);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().outermost_phrase(), "decode verified roster snapshot");
}

TEST_F(TrustStorage, DevicesAreBoundNormalizedAndListedInDisplayOrder) {
  ChainBuilder builder;
  builder.genesis(A).admit(A, B).revoke(A, B).admit(A, C);  // A, C active; B revoked
  AccountDevice named = listed(A, DeviceState::active, 100, true);
  named.name = std::string(100, 'n');
  named.platform = " \t ";
  // The list may say more than the roster: C is active on the chain but listed as blocked, and D
  // and F are not on the chain but are listed as incomplete. All of this is accepted.
  const std::vector<AccountDevice> devices{
      named, listed(B, DeviceState::revoked, 300), listed(C, DeviceState::security_blocked, 200),
      listed(D, DeviceState::incomplete, 250), listed(F, DeviceState::incomplete, 400)};
  ASSERT_TRUE(st::replace_trust_state(store_, std::nullopt, verified(builder), devices,
                                      builder.chain()));
  AccountDevice stored_named = named;
  // The name of 100 characters is stored cut to 80, and a platform of nothing but white space is
  // replaced by a fixed text.
  stored_named.name = std::string(80, 'n');
  stored_named.platform = "Unknown device";
  // A comes first despite its low 100. F, D and C follow with 400, 250 and 200, and B comes last
  // although its 300 is above two of them, because it is revoked.
  EXPECT_EQ(st::list_account_devices(store_),
            (std::vector<AccountDevice>{stored_named, devices[4], devices[3], devices[2],
                                        devices[1]}));

  // A, B and C agree with the chain, so the refusal comes from D, which is listed as active
  // without ever having been admitted.
  const auto contradicting = st::replace_trust_state(
      store_, verified(builder).checkpoint, verified(builder),
      std::vector<AccountDevice>{listed(A, DeviceState::active), listed(B, DeviceState::revoked),
                                 listed(C, DeviceState::active), listed(D, DeviceState::active)},
      builder.chain());
  ASSERT_FALSE(contradicting);
  EXPECT_EQ(contradicting.error().cause(), "device metadata contradicts verified roster");
  // The refused call named four devices. Still finding five shows that the earlier list was kept.
  EXPECT_EQ(st::list_account_devices(store_)->size(), devices.size());
}

TEST_F(TrustStorage, ClearingDropsTheWholeStateAndLetsANewChainBePinned) {
  const ChainBuilder pinned = pin_two_devices();
  // An unrelated row in the table that also holds the roster snapshot. It must survive, so
  // clearing may not empty the whole table.
  sql("INSERT INTO client_metadata (key, value) VALUES ('ui_theme', 'dark')");
  const auto cleared = st::clear_trust_state(store_);
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_TRUE(is_absent(st::load_trust_checkpoint(store_)));
  EXPECT_TRUE(is_absent(st::load_trust_transitions(store_)));
  EXPECT_TRUE(is_absent(st::load_verified_roster(store_, verified(pinned).checkpoint)));
  const auto devices = st::list_account_devices(store_);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  // Looks at the raw entry, because an absent roster could also mean that the snapshot remained
  // and merely lost its link.
  const auto snapshot = zb::store::get_client_metadata(store_, st::kVerifiedRosterSnapshotKey);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, std::nullopt);
  EXPECT_EQ(zb::store::get_client_metadata(store_, "ui_theme").value(), "dark");

  // Nothing is pinned any more, so another account's chain is taken as a first one.
  ChainBuilder other(uuid_filled(0xB1));
  other.genesis(C);
  ASSERT_TRUE(st::replace_trust_state(store_, std::nullopt, verified(other),
                                      std::vector<AccountDevice>{listed(C, DeviceState::active)},
                                      other.chain()));
  expect_pinned(other);
}

TEST_F(TrustStorage, PinnedCheckpointWithoutChainIsReported) {
  pin_two_devices();
  // The checkpoint stays while its transitions go. Loading must report this as an error, unlike in
  // an empty store, where the missing chain is simply absent.
  sql("DELETE FROM local_trust_transitions");
  const auto empty = st::load_trust_transitions(store_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().cause(), "trust chain is empty");
}

}  // namespace
}  // namespace chain_test
