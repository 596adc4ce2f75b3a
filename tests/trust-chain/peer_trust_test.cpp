// A peer account's chain reply held against the pin, a roster's devices held against the
// verified roster, and the store's pins and refusals of peer accounts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chain_builder.hpp"
#include "zb/base/base64.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/peer_account_pins.hpp"

namespace chain_test {
namespace {

namespace md = zb::multi_device;
namespace dl = zb::delivery;
namespace st = zb::store;
using zb::Base64;
using zb::base64_encode;
using zb::crypto::VerifiedRoster;
using zb::wire::TrustResponse;


// What the server answers for `chain` after `after` transitions.
TrustResponse reply_of(std::span<const SignedTransition> chain, std::size_t after) {
  // The head is taken from the whole chain whatever `after` is, so a reply can announce a head
  // that its transitions do not reach.
  const auto head = hand_checkpoint(chain);
  TrustResponse reply{kAccount, head.sequence, base64_encode(head.head_hash, Base64::url_unpadded),
                      head.revocation_epoch, {}};
  // With `after` equal to the chain's length the reply carries no transitions, only the head.
  for (std::size_t i = after; i < chain.size(); ++i) {
    reply.transitions.push_back(
        {base64_encode(zb::device_trust::encode_trust_transition(chain[i].transition),
                       Base64::url_unpadded),
         base64_encode(chain[i].signature, Base64::url_unpadded)});
  }
  return reply;
}

// Goes through verify_trust_chain directly, so the pins used in these tests do not depend on
// verify_peer_chain, the function under test.
VerifiedRoster verified(std::span<const SignedTransition> chain) {
  return md::verify_trust_chain(chain, std::nullopt).value();
}

// An unexpected success becomes "no error", which makes the mismatch readable instead of asking a
// good result for its error.
std::string error_of(const zb::Result<VerifiedRoster>& result) {
  return result ? std::string("no error") : result.error().outermost_phrase();
}

// Three ways lead to the same roster: the whole chain without a pin, the missing suffix on top of
// a pin at height 1, and an empty suffix on a pin that is already at the head.
TEST(PeerChainReply, IsVerifiedFromThePinOrFromItsGenesis) {
  ChainBuilder builder;
  builder.genesis(A).admit(A, B);
  const auto whole = builder.chain();
  const VerifiedRoster at_genesis = verified(builder.prefix(1));

  auto first = dl::verify_peer_chain(std::nullopt, kAccount, reply_of(whole, 0));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->checkpoint, hand_checkpoint(whole));
  EXPECT_TRUE(first->devices.contains(B.id));

  // Only B's admission is sent here; A has to come from the pinned roster for the result to equal
  // the full verification.
  auto moved = dl::verify_peer_chain(at_genesis, kAccount, reply_of(whole, 1));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, *first);

  // A peer whose chain has not changed answers with the same head and nothing new, which must pass
  // and leave the pin's contents unchanged.
  auto same = dl::verify_peer_chain(*first, kAccount, reply_of(whole, 2));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(*same, *first);
}

// The pin stands at height 2, after A admitted B. Each case changes one thing about the pin or the
// reply and must be refused for its own reason.
TEST(PeerChainReply, RefusesWhatDoesNotExtendThePin) {
  ChainBuilder pinned_chain;
  pinned_chain.genesis(A).admit(A, B);
  const VerifiedRoster pin = verified(pinned_chain.chain());
  // The same genesis, then another admission at the pinned height, then one more.
  ChainBuilder fork;
  // Signing the same genesis with A's key gives the same Ed25519 signature and therefore the same
  // hash, so both chains share their first link. They part at height 2, where the fork admits C
  // instead of B, and the fork then goes on to height 3.
  fork.append(pinned_chain.chain()[0].transition, A).admit(A, C).admit(A, B);

  struct Case {
    std::string name;
    std::optional<VerifiedRoster> pinned;
    TrustResponse reply;
    std::string error;
  };
  // Only the account id in the reply changes; the transitions inside still belong to the expected
  // account.
  TrustResponse other_account = reply_of(pinned_chain.chain(), 0);
  other_account.account_id = uuid_filled(0xB0);
  // The transitions are genuine and only the announced head hash is replaced, so the refusal must
  // come from comparing it with the hash computed from the chain.
  TrustResponse wrong_head = reply_of(pinned_chain.chain(), 0);
  wrong_head.head_hash = base64_encode(bytes_filled(9), Base64::url_unpadded);
  TrustResponse gap = reply_of(fork.chain(), 2);
  gap.sequence = 3;
  // A reply at sequence 1 is below the pin's 2 and counts as a rollback; one at sequence 2 with
  // another hash is a fork. The longer fork sends only its third transition, whose parent hash
  // names C's admission rather than the pinned head. In the skipping case the pin is at height 1
  // while the reply announces height 2 and sends nothing, so verification ends short of the
  // announced head.
  const std::vector<Case> cases = {
      {"rolled back", pin, reply_of(pinned_chain.prefix(1), 1), "trust rollback detected"},
      {"forked at the pinned height", pin, reply_of(fork.prefix(2), 2), "trust fork detected"},
      {"forked below a longer head", pin, reply_of(fork.chain(), 2),
       "trust suffix is not the unique successor of the pinned head"},
      {"another account", std::nullopt, other_account, std::string(dl::kPeerTrustBindingMismatch)},
      {"a head that is not the chain's", std::nullopt, wrong_head,
       "server trust checkpoint does not match verified chain"},
      {"a suffix that skips", verified(pinned_chain.prefix(1)), reply_of(pinned_chain.chain(), 2),
       "server trust checkpoint does not match verified chain"},
      {"an empty chain", std::nullopt, reply_of(pinned_chain.chain(), 2), "trust chain is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The phrase is compared, not just the failure, so a reply refused for a different reason
    // fails the test.
    EXPECT_EQ(error_of(dl::verify_peer_chain(c.pinned, kAccount, c.reply)), c.error);
  }
}

// Takes the id apart from the keys so that a bundle can pair one device's id with another's keys.
// The bundle's last field is the same for all devices.
zb::wire::DeliveryDevice listed(const zb::Uuid& id, const TestDevice& keys) {
  const zb::device_trust::DeviceBundle bundle{id, keys.signing_key, keys.olm_key, bytes_filled(7)};
  return {id, base64_encode(zb::device_trust::encode_device_bundle(bundle), Base64::url_unpadded)};
}

TEST(PeerRosterDevices, OnlyActiveDevicesWithTheirOwnKeysPass) {
  ChainBuilder builder;
  // Leaves A and C active and B revoked.
  builder.genesis(A).admit(A, B).revoke(A, B).admit(A, C);
  const VerifiedRoster roster = verified(builder.chain());
  const std::vector<zb::wire::DeliveryDevice> devices = {
      listed(A.id, A),                       // genuine
      listed(B.id, B),                       // revoked
      listed(C.id, A),                       // C's id with A's keys
      listed(uuid_filled(0x77), C),          // not in the chain
      {uuid_filled(0x78), "not a bundle"},   // passed on for the encryption to refuse
  };
  std::vector<zb::wire::DeliveryDevice> trusted;
  const auto refused = dl::check_account_devices(&roster, kAccount, devices, trusted);
  // The size is asserted before indexing; a shorter vector would be read past its end.
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0].device_id, A.id);
  EXPECT_EQ(trusted[1].device_id, uuid_filled(0x78));
  ASSERT_EQ(refused.size(), 3u);
  // A revoked device is refused with the same reason as one that was never admitted, while keys
  // that differ from the chain's have a reason of their own.
  const std::vector<std::pair<zb::Uuid, std::string_view>> expected = {
      {B.id, dl::kDeviceNotInChain}, {C.id, dl::kDeviceKeyMismatch},
      {uuid_filled(0x77), dl::kDeviceNotInChain}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refused[i].account_id, kAccount);
    EXPECT_EQ(refused[i].device_id, expected[i].first);
    EXPECT_EQ(refused[i].error.outermost_phrase(), expected[i].second);
  }

  // Empties the output of the first check so that it does not carry over into the second call.
  trusted.clear();
  // Four of the five are refused. The fifth has an unreadable bundle and is still not reported
  // here, even with no roster to check against.
  EXPECT_EQ(dl::check_account_devices(nullptr, kAccount, devices, trusted).size(), 4u)
      << "without a verified roster every readable device is refused";
}

// Gives each test a fresh store in a directory named after the process and the test, so that
// neither parallel runs nor neighbouring tests see each other's pins.
class PeerAccountPins : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("peer_pins_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; an old pin would make
    // the first save fail.
    std::filesystem::remove_all(dir_);
    store_ = st::open_local_store(dir_ / "client.db").value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  st::LocalStore store_;
};

// Saving works as a compare-and-swap: the caller passes the checkpoint it verified from, and the
// save goes through only if that is still what is stored. This keeps a slower writer from
// overwriting a pin that has moved in the meantime.
TEST_F(PeerAccountPins, MoveOnlyFromTheCheckpointTheyWereVerifiedFrom) {
  ChainBuilder builder;
  builder.genesis(A).admit(A, B);
  const VerifiedRoster first = verified(builder.prefix(1));
  const VerifiedRoster second = verified(builder.chain());
  const std::string changed = "peer account trust pin changed while pinning";

  // An account without a pin loads as an empty value, not as an error.
  EXPECT_FALSE(st::load_peer_account_pin(store_, kAccount).value());
  ASSERT_TRUE(st::save_peer_account_pin(store_, std::nullopt, first));
  EXPECT_EQ(st::load_peer_account_pin(store_, kAccount).value(), first);
  // Passing nothing claims that no pin exists, which stopped being true with the first save.
  EXPECT_EQ(st::save_peer_account_pin(store_, std::nullopt, second).error().outermost_phrase(),
            changed);
  // Naming the new checkpoint as the old one fails too, because the store still holds `first`.
  EXPECT_EQ(st::save_peer_account_pin(store_, second.checkpoint, second).error().outermost_phrase(),
            changed);
  ASSERT_TRUE(st::save_peer_account_pin(store_, first.checkpoint, second));
  EXPECT_EQ(st::load_peer_account_pin(store_, kAccount).value(), second);
  EXPECT_FALSE(st::load_peer_account_pin(store_, uuid_filled(0xB0)).value());
}

TEST_F(PeerAccountPins, AChangedSnapshotDoesNotLoad) {
  ChainBuilder builder;
  builder.genesis(A).admit(A, B);
  ASSERT_TRUE(st::save_peer_account_pin(store_, std::nullopt, verified(builder.chain())));
  // A connection of its own changes the row behind the pin functions' back.
  auto connection = st::open_store_connection(store_).value();
  // Both devices are active, so both states change. The snapshot keeps its structure and only its
  // meaning differs, which the commitment in the pinned checkpoint has to reveal.
  ASSERT_TRUE(connection.execute(
      "UPDATE peer_account_pins SET roster_snapshot = replace(roster_snapshot, '\"active\"', "
      "'\"revoked\"')"));
  EXPECT_EQ(st::load_peer_account_pin(store_, kAccount).error().outermost_phrase(),
            "verified roster snapshot does not match pinned checkpoint commitment");
}

// An alert is identified by conversation and account together. Four records leave three alerts,
// because the last one replaces the first.
TEST_F(PeerAccountPins, KeepTheLatestRefusalOfEachAccountInEachConversation) {
  const zb::Uuid other = uuid_filled(0xB0);
  const zb::Uuid chat = uuid_filled(0xC1);
  const zb::Uuid group = uuid_filled(0xC2);
  ASSERT_TRUE(st::record_peer_trust_alert(store_, {chat, kAccount, A.id, "first", 10}));
  ASSERT_TRUE(st::record_peer_trust_alert(store_, {chat, other, std::nullopt, "trust fork detected", 20}));
  ASSERT_TRUE(st::record_peer_trust_alert(store_, {group, kAccount, A.id, "in the group", 25}));
  // The whole alert is replaced, device id included: the stored one named device A, the new one
  // names none.
  ASSERT_TRUE(st::record_peer_trust_alert(store_, {chat, kAccount, std::nullopt, "second", 30}));
  const std::vector<st::PeerTrustAlert> in_chat = {{chat, kAccount, std::nullopt, "second", 30},
                                                   {chat, other, std::nullopt, "trust fork detected", 20}};
  EXPECT_EQ(st::list_conversation_trust_alerts(store_, chat).value(), in_chat);
  EXPECT_EQ(st::list_peer_trust_alerts(store_).value().size(), 3u);
  // Clears the alert in one conversation only; the same account's alert in the group must survive,
  // as the last check shows.
  ASSERT_TRUE(st::clear_peer_trust_alert(store_, chat, kAccount));
  EXPECT_EQ(st::list_conversation_trust_alerts(store_, chat).value(),
            (std::vector<st::PeerTrustAlert>{in_chat[1]}));
  EXPECT_EQ(st::list_conversation_trust_alerts(store_, group).value().size(), 1u)
      << "a refusal stays with its own conversation";
}

}  // namespace
}  // namespace chain_test
