// Refreshing the account's trust: every check between the two replies, the verified chain and
// this device, what is stored on success and that nothing is stored on failure; the requests
// on the wire; the display order of the devices.

#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/store/trust_storage.hpp"

namespace md_api_test {
namespace {

namespace md = zb::multi_device;
namespace st = zb::store;
using chain_test::ChainBuilder;
using chain_test::TestDevice;
using zb::crypto::DeviceState;
using zb::wire::AccountDevice;

using chain_test::A;
using chain_test::B;
using chain_test::C;
using chain_test::D;
using chain_test::kAccount;

// Seven transitions: A's genesis, then B, C and D each admitted and revoked again.
const ChainBuilder& seven() {
  // The lambda runs once, on the first call, and later calls return the same chain. Prefixes,
  // hashes and signatures taken in different places therefore belong together, and a pin made from
  // 5 transitions is a true ancestor of the full 7.
  static const ChainBuilder chain = [] {
    ChainBuilder b(kAccount);
    // Sequence numbers count from 1: the genesis is 1, B is admitted at 2 and revoked at 3, C at 4
    // and 5, D at 6 and 7. After an odd number of transitions A is the one active device; after an
    // even number the device admitted last is active as well.
    b.genesis(A).admit(A, B).revoke(A, B).admit(A, C).revoke(A, C).admit(A, D).revoke(A, D);
    return b;
  }();
  return chain;
}

// The devices the roster holds after the first `length` transitions, in that chain's order.
std::vector<AccountDevice> listed_devices(std::size_t length, const zb::Uuid& current) {
  std::vector<AccountDevice> devices;
  const auto add = [&](const TestDevice& device, std::size_t admitted_at, std::string name) {
    if (length < admitted_at) return;
    // Each admission is followed directly by the revocation of the same device, so one more
    // transition is enough to make it revoked. For B, admitted at 2, length 1 leaves it out,
    // length 2 lists it as active and length 3 or more lists it as revoked.
    const DeviceState state = length > admitted_at ? DeviceState::revoked : DeviceState::active;
    devices.push_back({device.id, std::move(name), "linux", state,
                       {static_cast<std::int64_t>(admitted_at)}, std::nullopt, device.id == current});
  };
  // A comes first and the others follow in order of admission, so index 0 is A, 1 is B, 2 is C and
  // 3 is D. Tests that edit a reply pick devices by these indexes, so a change of order here
  // changes what they test.
  devices.push_back({A.id, "Desk", "linux", DeviceState::active, {1}, std::nullopt, A.id == current});
  add(B, 2, "Phone");
  add(C, 4, "Tablet");
  add(D, 6, "Laptop");
  return devices;
}

// The replies stay decoded structures, so a test can change a single field and hand them straight
// to the accepting step, or have them written out as JSON for the scripted server.
struct Replies {
  zb::wire::TrustResponse trust;
  zb::wire::DevicesResponse devices;
};

// The server's replies for an account whose chain has `length` transitions, sending those from
// index `from` on, to the device `current`.
Replies replies(std::size_t length, std::size_t from, const zb::Uuid& current) {
  const auto chain = seven().prefix(length);
  // The head is taken over the whole prefix even when only a suffix is sent, because the reply
  // states where the chain ends and not what this answer contains.
  const auto head = chain_test::hand_checkpoint(chain);
  Replies r;
  r.trust = {kAccount, head.sequence, b64(head.head_hash), head.revocation_epoch, {}};
  // The index counts from 0 and the sequence from 1, so a `from` equal to the pinned length sends
  // just what follows the pin: with 5 pinned and 7 in the chain, index 5 sends transitions 6 and
  // 7. When `from` equals the length, nothing is sent.
  for (std::size_t i = from; i < chain.size(); ++i) {
    r.trust.transitions.push_back(
        {b64(zb::device_trust::encode_trust_transition(chain[i].transition)), b64(chain[i].signature)});
  }
  // The device reply repeats the same sequence, head and epoch as the trust reply. Unedited
  // replies therefore agree, and a failing case fails because of its own edit, range or device.
  r.devices = {kAccount, current, {head.sequence, b64(head.head_hash), head.revocation_epoch},
               listed_devices(length, current)};
  return r;
}

// Both replies in one JSON object, so that one scripted answer serves both requests.
std::string combined_body(const Replies& r) {
  std::string transitions, devices;
  for (const auto& t : r.trust.transitions) {
    // The first placeholder takes the separator, which is worked out before the append, so it is
    // empty for the first transition and a comma afterwards. Doubled braces stand for literal ones
    // in the format string.
    transitions += fmt::format(R"({}{{"signed_bytes":"{}","signature":"{}"}})",
                               transitions.empty() ? "" : ",", t.signed_bytes, t.signature);
  }
  for (const auto& d : r.devices.devices) {
    devices += (devices.empty() ? "" : ",") + zb::wire::write_account_device(d);
  }
  // The trust fields stand at the top level and the device reply's own summary is nested under
  // "trust", so the two sets do not collide. The account id is the exception: it is written once,
  // from the trust reply, so a differing id in the device reply cannot be expressed here.
  return fmt::format(
      R"({{"account_id":"{}","sequence":{},"head_hash":"{}","revocation_epoch":{},"transitions":[{}],)"
      R"("current_device_id":"{}","trust":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}},)"
      R"("devices":[{}]}})",
      r.trust.account_id.to_string(), r.trust.sequence, r.trust.head_hash, r.trust.revocation_epoch,
      transitions, r.devices.current_device_id.to_string(), r.devices.trust.sequence,
      r.devices.trust.head_hash, r.devices.trust.revocation_epoch, devices);
}

struct RefreshCase {
  std::string name;
  std::size_t pinned;  // transitions pinned before, 0 for none
  std::size_t length;  // the chain the server reports
  std::size_t from;    // index of the first transition it sends
  TestDevice device;   // this client
  // Runs on the finished replies just before they are accepted, so it can make them disagree with
  // each other or with the chain.
  std::function<void(Replies&)> edit;
  std::string error;  // outermost text, empty for success
};

// Calls the accepting step directly, without a server. Each row gets its own store, which is
// compared with its earlier contents after a failure and with the chain and the sent devices after
// a success.
TEST(RefreshAccountTrust, ChecksEveryBindingBeforeStoring) {
  const auto noop = [](Replies&) {};
  // With 5 pinned, index 5 continues the chain, index 6 leaves out transition 6 and index 4 sends
  // transition 5 again; the last two must both be refused. When both replies name the same foreign
  // account they still agree with each other, so that row expects the later checkpoint error
  // instead of the binding one. With length 3, B is marked current although transition 3 revoked
  // it.
  const std::vector<RefreshCase> cases = {
      {"whole chain, nothing pinned", 0, 7, 0, A, noop, ""},
      {"suffix after the pin", 5, 7, 5, A, noop, ""},
      {"nothing new, device list refreshed", 7, 7, 7, A,
       [](Replies& r) { r.devices.devices[1].name = "Renamed phone"; }, ""},
      {"suffix skips a transition", 5, 7, 6, A, noop, "incremental trust response is not contiguous"},
      {"suffix repeats the pinned head", 5, 7, 4, A, noop, "incremental trust response is not contiguous"},
      {"nothing pinned and nothing sent", 0, 7, 7, A, noop, "trust chain is empty"},
      {"devices reply names another current device", 0, 7, 0, A,
       [](Replies& r) { r.devices.current_device_id = B.id; }, "account device response binding mismatch"},
      {"devices reply of another account", 0, 7, 0, A,
       [](Replies& r) { r.devices.account_id = chain_test::uuid_filled(0xA1); },
       "account device response binding mismatch"},
      {"both replies of another account", 0, 7, 0, A,
       [](Replies& r) { r.trust.account_id = r.devices.account_id = chain_test::uuid_filled(0xA1); },
       "server trust checkpoint does not match verified chain"},
      {"no device current", 0, 7, 0, A, [](Replies& r) { r.devices.devices[0].current = false; },
       "device roster has invalid current-device markers"},
      {"two devices current", 0, 7, 0, A, [](Replies& r) { r.devices.devices[2].current = true; },
       "device roster has invalid current-device markers"},
      {"this device is revoked", 0, 3, 0, B, noop, "device roster has invalid current-device markers"},
      {"trust head with padding", 0, 7, 0, A, [](Replies& r) { r.trust.head_hash += "="; },
       "invalid unpadded base64url"},
      {"devices head with padding", 0, 7, 0, A, [](Replies& r) { r.devices.trust.head_hash += "="; },
       "invalid unpadded base64url"},
      {"trust head of another chain", 0, 7, 0, A,
       [](Replies& r) { r.trust.head_hash = b64(chain_test::bytes_filled(7)); },
       "server trust checkpoint does not match verified chain"},
      {"trust reply ahead of its transitions", 0, 7, 0, A, [](Replies& r) { r.trust.sequence = 8; },
       "server trust checkpoint does not match verified chain"},
      {"devices summary one behind", 0, 7, 0, A, [](Replies& r) { r.devices.trust.sequence = 6; },
       "server trust checkpoint does not match verified chain"},
      {"devices summary of another epoch", 0, 7, 0, A,
       [](Replies& r) { r.devices.trust.revocation_epoch += 1; },
       "server trust checkpoint does not match verified chain"},
      {"devices head of another chain", 0, 7, 0, A,
       [](Replies& r) { r.devices.trust.head_hash = b64(chain_test::bytes_filled(7)); },
       "server trust checkpoint does not match verified chain"},
      {"a revoked device listed as active", 0, 7, 0, A,
       [](Replies& r) { r.devices.devices.back().state = DeviceState::active; },
       "device metadata contradicts verified roster"},
      {"a revoked device left out", 0, 7, 0, A, [](Replies& r) { r.devices.devices.pop_back(); },
       "device metadata is missing verified device " + D.id.to_string()},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps the pin of one case from reaching the next.
    zb::test::TempDir folder;
    auto store = st::open_local_store(folder.path() / "client.db");
    ASSERT_TRUE(store);
    std::optional<zb::crypto::TrustCheckpoint> pinned;
    // The pin is made by a real first acceptance of the shorter chain, so the store also holds the
    // transitions, roster and devices that an incremental refresh builds on.
    if (c.pinned > 0) {
      const Replies first = replies(c.pinned, 0, c.device.id);
      auto pinned_roster = md::accept_account_trust(*store, c.device.id, std::nullopt, first.trust, first.devices);
      ASSERT_TRUE(pinned_roster) << pinned_roster.error().to_string();
      auto loaded = st::load_trust_checkpoint(*store);
      ASSERT_TRUE(loaded && *loaded);
      // Read back from the store, so the refresh under test starts from exactly what is stored, as
      // a client would.
      pinned = *loaded;
    }
    // Taken after pinning and before the refresh, so a failed refresh can be shown to have left
    // the device list as it was, including the empty list when nothing was pinned.
    const auto devices_before = st::list_account_devices(*store);
    ASSERT_TRUE(devices_before);

    Replies r = replies(c.length, c.from, c.device.id);
    c.edit(r);
    auto refreshed = md::accept_account_trust(*store, c.device.id, pinned, r.trust, r.devices);
    auto stored = st::load_trust_checkpoint(*store);
    ASSERT_TRUE(stored);
    if (!c.error.empty()) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().outermost_phrase(), c.error) << refreshed.error().to_string();
      // Without an earlier pin both sides are empty optionals, so this also shows that a failed
      // first refresh pins nothing.
      EXPECT_EQ(*stored, pinned);
      EXPECT_EQ(st::list_account_devices(*store), devices_before);
      // A failed result holds no roster, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    // Computed from the test's own chain and not copied from the reply, so the returned and stored
    // heads are held against an independent value.
    const auto head = chain_test::hand_checkpoint(seven().prefix(c.length));
    EXPECT_EQ(refreshed->roster.checkpoint, head);
    EXPECT_EQ(*stored, head);
    ASSERT_EQ(refreshed->roster.devices.size(), r.devices.devices.size());
    EXPECT_EQ(refreshed->roster.devices.at(c.device.id).state, DeviceState::active);
    auto kept = st::list_account_devices(*store);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), r.devices.devices.size());
    // Devices are looked up by id because neither list has to keep the server's order. Comparing
    // names also covers the row that sends no transitions: the new name of B must reach the store
    // although the head did not move.
    for (const AccountDevice& sent : r.devices.devices) {
      const auto stored_device = std::ranges::find(*kept, sent.device_id, &AccountDevice::device_id);
      ASSERT_NE(stored_device, kept->end());
      EXPECT_EQ(stored_device->name, sent.name);
      const auto returned = std::ranges::find(refreshed->devices, sent.device_id, &AccountDevice::device_id);
      ASSERT_NE(returned, refreshed->devices.end());
      EXPECT_EQ(returned->name, stored_device->name);
    }
    EXPECT_EQ(refreshed->devices.front().device_id, c.device.id);
  }
}

TEST(RefreshAccountTrust, NamesAndPlatformsAreCleanedBeforeTheyAreStored) {
  zb::test::TempDir folder;
  auto store = st::open_local_store(folder.path() / "client.db");
  ASSERT_TRUE(store);
  // With two transitions A and B are both active, which gives one device for the name check and
  // one for the platform check.
  Replies r = replies(2, 0, A.id);
  // Outer white space goes and the inner run of space, tab and space becomes one space, giving
  // "Desk top". The empty platform set next is replaced by a fixed label.
  r.devices.devices[0].name = "  Desk \t top\n";
  r.devices.devices[1].platform = "";
  auto refreshed = md::accept_account_trust(*store, A.id, std::nullopt, r.trust, r.devices);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  auto kept = st::list_account_devices(*store);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  // The stored and the returned list must both carry the cleaned text. Fixed indexes work here
  // because A is the current device and B is the only other one.
  for (const auto& devices : {*kept, refreshed->devices}) {
    EXPECT_EQ(devices[0].name, "Desk top");
    EXPECT_EQ(devices[1].platform, "Unknown device");
  }
}

TEST(RefreshAccountTrust, ASnapshotMissingForThePinIsRebuiltFromTheStoredChain) {
  zb::test::TempDir folder;
  auto store = st::open_local_store(folder.path() / "client.db");
  ASSERT_TRUE(store);
  const Replies first = replies(5, 0, A.id);
  ASSERT_TRUE(md::accept_account_trust(*store, A.id, std::nullopt, first.trust, first.devices));
  {
    // The inner scope ends this extra connection before the store is used again.
    auto connection = zb::store::sqlite::Connection::open(store->path);
    ASSERT_TRUE(connection);
    // Removes the snapshot alone. The pin and the stored transitions stay, which is the state the
    // test needs.
    ASSERT_TRUE(connection->execute("DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'"));
  }
  auto pinned = st::load_trust_checkpoint(*store);
  ASSERT_TRUE(pinned && *pinned);
  // Confirms that the load succeeds and finds no roster. If a snapshot were still there, the
  // refresh could use it and the rebuild would go untested.
  ASSERT_TRUE(st::load_verified_roster(*store, **pinned).value() == std::nullopt);

  // Sends transitions 6 and 7 only, so the roster after the first 5 has to come from the store.
  const Replies next = replies(7, 5, A.id);
  auto refreshed = md::accept_account_trust(*store, A.id, *pinned, next.trust, next.devices);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->roster.checkpoint, chain_test::hand_checkpoint(seven().chain()));
  // The refresh must also have written a new snapshot, found under the new head and equal to the
  // roster it returned.
  auto kept = st::load_verified_roster(*store, refreshed->roster.checkpoint);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, refreshed->roster);
}

// Another task pinned a newer head between this refresh's read of the pin and its store step:
// the stale refresh fails and the newer pin stays.
TEST(RefreshAccountTrust, ARefreshThatLostTheRaceLeavesTheNewerPin) {
  // The two rows meet the conflict at different points. A refresh that read no pin builds its
  // roster from the reply and fails when it replaces the stored state; one that read pin 3 fails
  // earlier, when it loads the stored roster for that pin.
  const struct {
    std::string name;
    std::size_t read_pin;  // what this refresh read, 0 for nothing pinned
    std::size_t length;    // the chain its replies carry
    std::string error;
  } cases[] = {
      {"first refresh, already pinned by another", 0, 5,
       "pinned trust checkpoint changed while replacing trust state"},
      {"incremental refresh from an older pin", 3, 5, "stored trust checkpoint changed while loading roster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zb::test::TempDir folder;
    auto store = st::open_local_store(folder.path() / "client.db");
    ASSERT_TRUE(store);
    std::optional<zb::crypto::TrustCheckpoint> read_pin;
    if (c.read_pin > 0) {
      const Replies old = replies(c.read_pin, 0, A.id);
      ASSERT_TRUE(md::accept_account_trust(*store, A.id, std::nullopt, old.trust, old.devices));
      read_pin = chain_test::hand_checkpoint(seven().prefix(c.read_pin));
    }
    // Plays the other task: it starts from the same pin and moves the store to 7. The calls run
    // one after another, so the race comes out the same way on every run.
    const Replies newer = replies(7, c.read_pin, A.id);
    ASSERT_TRUE(md::accept_account_trust(*store, A.id, read_pin, newer.trust, newer.devices));

    // These replies are consistent in themselves and continue from the pin that was read, for
    // example transitions 4 and 5 after pin 3. The moved pin is thus the only reason to refuse
    // them.
    const Replies stale = replies(c.length, c.read_pin, A.id);
    auto refreshed = md::accept_account_trust(*store, A.id, read_pin, stale.trust, stale.devices);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().to_string(), c.error);
    EXPECT_EQ(st::load_trust_checkpoint(*store).value(), chain_test::hand_checkpoint(seven().chain()));
  }
}

TEST(RefreshAccountTrust, AskForTheChainThenTheDevices) {
  // The server gives the same answer to both requests, so the body has to decode as a trust reply
  // and as a device reply.
  ApiFixture fixture(http_response(200, combined_body(replies(7, 0, A.id))), A.id);
  auto refreshed = fixture.run(md::refresh_account_trust(fixture.client()));
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->roster.checkpoint, chain_test::hand_checkpoint(seven().chain()));
  const auto requests = fixture.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // With nothing pinned the request asks from sequence 0, which means the whole chain. The order
  // of the two requests is part of what is tested.
  EXPECT_EQ(request_line(requests[0]), "GET /v2/account/trust?after_sequence=0 HTTP/1.1");
  EXPECT_EQ(request_line(requests[1]), "GET /v2/account/devices HTTP/1.1");
  for (const auto& request : requests) EXPECT_TRUE(has_header_line(request, "Authorization: Bearer tok"));
  auto stored = st::load_trust_checkpoint(fixture.store());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, refreshed->roster.checkpoint);
}

TEST(RefreshAccountTrust, APinnedRefreshAsksFromThePinnedSequence) {
  // The reply is fixed when the server starts and holds transition 7 only. After a pin at 5 that
  // leaves out 6, so the refresh has to fail once both replies are in.
  ApiFixture fixture(http_response(200, combined_body(replies(7, 6, A.id))), A.id);
  const Replies first = replies(5, 0, A.id);
  // Pins directly in the fixture's store without a request, so the two requests counted below both
  // come from the refresh.
  ASSERT_TRUE(md::accept_account_trust(fixture.store(), A.id, std::nullopt, first.trust, first.devices));
  auto refreshed = fixture.run(md::refresh_account_trust(fixture.client()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().to_string(), "incremental trust response is not contiguous");
  const auto requests = fixture.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_line(requests[0]), "GET /v2/account/trust?after_sequence=5 HTTP/1.1");
}

TEST(RefreshAccountTrust, ADevicesReplyThatDoesNotReadIsNamed) {
  const Replies r = replies(7, 0, A.id);
  // This is a complete trust reply without any of the device reply's own fields. The first request
  // therefore decodes and the second does not. The empty transition list does not decide the
  // result, because the expected error comes from decoding.
  const std::string trust_only =
      fmt::format(R"({{"account_id":"{}","sequence":7,"head_hash":"{}","revocation_epoch":{},"transitions":[]}})",
                  kAccount.to_string(), r.trust.head_hash, r.trust.revocation_epoch);
  ApiFixture fixture(http_response(200, trust_only), A.id);
  auto refreshed = fixture.run(md::refresh_account_trust(fixture.client()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().outermost_phrase(), "decode account devices");
  EXPECT_EQ(fixture.server().requests().size(), 2u);
  EXPECT_EQ(st::load_trust_checkpoint(fixture.store()).value(), std::nullopt);
}

TEST(AccountDeviceOrder, CurrentFirstThenByStateKeepingTies) {
  // The number fills the whole id, so its first byte is enough to recognise the device after
  // sorting.
  const auto device = [](std::uint8_t n, DeviceState state, bool current = false) {
    return AccountDevice{chain_test::uuid_filled(n), "d", "p", state, {n}, std::nullopt, current};
  };
  using S = DeviceState;
  // Taken together the rows fix the order: the current device, then active, incomplete,
  // security_blocked and revoked. In the tie row device 5 stays ahead of 4, as the server sent
  // them, so the sort has to be stable and must not fall back on the id.
  const struct {
    std::string name;
    std::vector<AccountDevice> server_order;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"revoked, active, current, incomplete",
       {device(1, S::revoked), device(2, S::active), device(3, S::active, true), device(4, S::incomplete)},
       {3, 2, 4, 1}},
      {"every state reversed",
       {device(1, S::revoked), device(2, S::security_blocked), device(3, S::incomplete), device(4, S::active)},
       {4, 3, 2, 1}},
      {"a current revoked device still leads",
       {device(1, S::active), device(2, S::revoked, true)}, {2, 1}},
      {"ties keep the server's order",
       {device(5, S::incomplete), device(1, S::active), device(4, S::incomplete), device(2, S::active)},
       {1, 2, 5, 4}},
      {"nothing to move", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sort works in place and the cases are const, so it gets a copy.
    auto devices = c.server_order;
    md::sort_account_devices(devices);
    std::vector<std::uint8_t> order;
    for (const auto& d : devices) order.push_back(d.device_id.bytes[0]);
    EXPECT_EQ(order, c.expected);
  }
}

}  // namespace
}  // namespace md_api_test
