#include "zb/delivery/peer_trust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/transition_wire.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/store/trust_storage.hpp"

namespace zb::delivery {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;
using crypto::TrustCheckpoint;
using crypto::VerifiedRoster;

constexpr md::EndpointPhrases kPeerChainCall{"fetch peer account trust chain",
                                             "peer account trust chain rejected",
                                             "decode peer account trust chain"};

// The reply's head must not fall behind the pinned one or leave it at the same height: the
// checks of a chain held against a pinned checkpoint, with their texts.
Status check_reply_head(const TrustCheckpoint& pinned, const wire::TrustResponse& reply) {
  if (reply.account_id != pinned.account_id) return fail("trust account changed");
  if (reply.sequence < pinned.sequence || reply.revocation_epoch < pinned.revocation_epoch) {
    return fail("trust rollback detected");
  }
  if (reply.sequence == pinned.sequence) {
    auto head = md::decode_binary32(reply.head_hash);
    if (!head) return std::unexpected(std::move(head.error()));
    if (*head != pinned.head_hash) return fail("trust fork detected");
  }
  return {};
}

Result<std::vector<device_trust::SignedTransition>> decode_transitions(
    std::span<const wire::TrustTransitionWire> transitions) {
  std::vector<device_trust::SignedTransition> decoded;
  decoded.reserve(transitions.size());
  for (const auto& transition : transitions) {
    auto one = md::decode_trust_transition_wire(transition);
    if (!one) return std::unexpected(std::move(one.error()));
    decoded.push_back(std::move(*one));
  }
  return decoded;
}

Status check_reply_names_roster(const wire::TrustResponse& reply, const VerifiedRoster& roster) {
  const TrustCheckpoint& head = roster.checkpoint;
  if (reply.sequence != head.sequence || reply.revocation_epoch != head.revocation_epoch) {
    return fail("server trust checkpoint does not match verified chain");
  }
  auto hash = md::decode_binary32(reply.head_hash);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (*hash != head.head_hash) return fail("server trust checkpoint does not match verified chain");
  return {};
}

// One account's chain as the server holds it now; an error only when no answer came.
asio::awaitable<Result<Result<wire::TrustResponse>>> fetch_peer_chain(const net::ApiClient& client,
                                                                      const Uuid& account_id,
                                                                      std::uint64_t after_sequence) {
  auto request = net::authorized_request(
      client, net::HttpMethod::get,
      fmt::format("/v2/accounts/{}/trust?after_sequence={}", account_id.to_string(), after_sequence));
  auto response = co_await client.http_client->send(std::move(request), kPeerTrustChainBodyLimit);
  if (!response) {
    co_return std::unexpected(std::move(response.error()).wrap(std::string(kPeerChainCall.send)));
  }
  co_return md::read_endpoint_reply<wire::TrustResponse>(std::move(response), kPeerChainCall);
}

// The outcome for one account: the roster its devices are checked against (none when nothing
// verified backs them) and the account's own refusal.
struct AccountTrust {
  std::optional<VerifiedRoster> verified;
  std::optional<Error> refusal;
};

// The own account's boundary in a roster held against this device's own pinned head: behind it
// or beside it is a rollback or a fork. Ahead of it, only a suffix that verifies from the own
// pinned chain can back it.
std::optional<Error> own_boundary_refusal(const wire::V2EventRoster& boundary,
                                          const TrustCheckpoint& head) {
  if (boundary.sequence < head.sequence || boundary.revocation_epoch < head.revocation_epoch) {
    return Error("trust rollback detected");
  }
  if (boundary.sequence == head.sequence && !boundary_names(boundary, head)) {
    return Error("trust fork detected");
  }
  return std::nullopt;
}

// What this device holds for the conversation: its kind, a direct chat's peer device and the
// member devices (this device left out).
struct HeldMembers {
  bool group = false;
  std::optional<Uuid> peer_device;
  std::vector<Uuid> members;
};

// One account of the roster while it is judged.
struct JudgedAccount {
  wire::DeliveryAccount* account;
  std::optional<VerifiedRoster> verified;
  std::vector<PeerTrustRefusal> refused;
  std::vector<wire::DeliveryDevice> trusted;
};

class RosterTrust {
 public:
  RosterTrust(const net::ApiClient& client, const Clock& clock)
      : client_(client), store_{client.db_path}, clock_(clock) {}

  asio::awaitable<Result<TrustedDeliveryRoster>> run(wire::DeliveryRoster roster) {
    if (auto loaded = load_own_and_held(roster.conversation_id); !loaded) {
      co_return std::unexpected(std::move(loaded.error()));
    }
    TrustedDeliveryRoster result;
    std::vector<JudgedAccount> judged;
    for (wire::DeliveryAccount& account : roster.accounts) {
      std::erase_if(account.devices, [&](const wire::DeliveryDevice& device) {
        return device.device_id == client_.device_id;
      });
      if (account.devices.empty()) continue;
      auto trust = co_await account_trust(account, result.chain_requests);
      if (!trust) co_return std::unexpected(std::move(trust.error()));
      JudgedAccount& one = judged.emplace_back(&account, std::move(trust->verified));
      if (trust->refusal) one.refused.push_back({account.account_id, std::nullopt, *trust->refusal});
      std::ranges::move(check_account_devices(one.verified ? &*one.verified : nullptr,
                                              account.account_id, account.devices, one.trusted),
                        std::back_inserter(one.refused));
    }
    refuse_non_members(judged);
    if (auto mended = mend_sibling_peer(roster.conversation_id, judged); !mended) {
      co_return std::unexpected(std::move(mended.error()));
    }
    auto standing = store::list_conversation_trust_alerts(store_, roster.conversation_id);
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    result.reaches_another_account = std::ranges::any_of(judged, [&](const JudgedAccount& one) {
      return one.account->account_id != own_account_id_ && !one.trusted.empty();
    });
    for (JudgedAccount& one : judged) {
      one.account->devices = std::move(one.trusted);
      if (auto kept = settle_alert(roster.conversation_id, one, *standing); !kept) {
        co_return std::unexpected(std::move(kept.error()));
      }
      std::ranges::move(one.refused, std::back_inserter(result.refusals));
    }
    result.roster = shape_delivery_roster(std::move(roster), client_.device_id);
    co_return result;
  }

 private:
  Status load_own_and_held(const Uuid& conversation_id) {
    // The own account is the one of the pinned chain; before any, the local account's. A store
    // with neither has no devices of its own to judge.
    auto own_chain = store::load_trust_transitions(store_);
    if (!own_chain) return std::unexpected(std::move(own_chain.error()));
    own_chain_ = std::move(*own_chain);
    auto account = store::load_local_account(store_);
    if (!account) return std::unexpected(std::move(account.error()));
    if (*account && own_chain_ && own_chain_->checkpoint.account_id != (*account)->user_id) {
      return fail("trust account changed");
    }
    if (own_chain_) {
      own_account_id_ = own_chain_->checkpoint.account_id;
    } else if (*account) {
      own_account_id_ = (*account)->user_id;
    }
    auto kind = store::conversation_kind(store_, conversation_id);
    if (!kind) return std::unexpected(std::move(kind.error()));
    held_.group = *kind == wire::ConversationKind::group;
    auto peer = store::conversation_peer_device(store_, conversation_id);
    if (!peer) return std::unexpected(std::move(peer.error()));
    held_.peer_device = *peer;
    auto members = store::list_conversation_members(store_, conversation_id);
    if (!members) return std::unexpected(std::move(members.error()));
    std::erase(*members, client_.device_id);
    held_.members = std::move(*members);
    return {};
  }

  // This device's own account answers to this device's own pinned chain, never to a peer pin
  // (one left by an earlier version is dropped).
  Status drop_own_peer_pin(const Uuid& account_id) {
    auto stale = store::load_peer_account_pin(store_, account_id);
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (!*stale) return {};
    return store::forget_peer_account_pin(store_, account_id);
  }

  // A conversation carries this device's own account and the accounts of the devices this
  // device holds for it; every other account's devices are refused. A group takes every
  // account whose verified chain holds a member. A direct chat takes exactly one other account:
  // the one that holds its peer device, or, while the peer is unknown or a device of the own
  // account, the one that holds a member; two that both claim it are both refused. Before
  // the members are known, no account but the own one takes part. A store that knows neither
  // its local account nor its own chain cannot tell its own account from the others: there the
  // chains alone judge.
  void refuse_non_members(std::vector<JudgedAccount>& judged) const {
    if (!own_account_id_) return;
    const std::set<Uuid> own_devices = own_account_devices(judged);
    const auto own = [&](const Uuid& id) { return own_devices.contains(id); };
    const std::optional<Uuid> peer =
        !held_.group && held_.peer_device && !own(*held_.peer_device) ? held_.peer_device
                                                                      : std::nullopt;
    std::vector<Uuid> others;
    std::ranges::remove_copy_if(held_.members, std::back_inserter(others), own);
    const auto holds = [&](const VerifiedRoster& chain) {
      if (peer) return chain.devices.contains(*peer);
      return std::ranges::any_of(others, [&](const Uuid& id) { return chain.devices.contains(id); });
    };
    const auto claims = std::ranges::count_if(judged, [&](const JudgedAccount& one) {
      return one.account->account_id != own_account_id_ && one.verified && holds(*one.verified);
    });
    for (JudgedAccount& one : judged) {
      if (one.account->account_id == own_account_id_ || !one.verified) continue;
      if (holds(*one.verified) && (held_.group || claims == 1)) continue;
      one.trusted.clear();
      one.refused.insert(one.refused.begin(),
                         {one.account->account_id, std::nullopt, Error(std::string(kAccountNotMember))});
    }
  }

  // A direct chat stored with a device of the own account as its peer (one that the store's
  // device list did not know yet when discovery chose it) takes the first member that the
  // chat's one other account holds.
  Status mend_sibling_peer(const Uuid& conversation_id,
                           std::span<const JudgedAccount> judged) const {
    if (!own_account_id_ || held_.group || !held_.peer_device) return {};
    const std::set<Uuid> own_devices = own_account_devices(judged);
    if (!own_devices.contains(*held_.peer_device)) return {};
    const JudgedAccount* other = nullptr;
    for (const JudgedAccount& one : judged) {
      if (one.account->account_id == own_account_id_ || one.trusted.empty()) continue;
      if (other) return {};
      other = &one;
    }
    if (!other || !other->verified) return {};
    const auto member = std::ranges::find_if(held_.members, [&](const Uuid& id) {
      return !own_devices.contains(id) && other->verified->devices.contains(id);
    });
    if (member == held_.members.end()) return {};
    return store::replace_direct_peer(store_, conversation_id, *held_.peer_device, *member);
  }

  // Every device that this device's own account holds: this device and those of its pinned
  // chain or of the chain that verified it for this roster.
  std::set<Uuid> own_account_devices(std::span<const JudgedAccount> judged) const {
    std::set<Uuid> devices{client_.device_id};
    const auto add = [&](const VerifiedRoster& chain) {
      for (const auto& [id, device] : chain.devices) devices.insert(id);
    };
    if (own_chain_) add(*own_chain_);
    for (const JudgedAccount& one : judged) {
      if (one.account->account_id == own_account_id_ && one.verified) add(*one.verified);
    }
    return devices;
  }

  // The own account: from this device's own pinned chain, which only a suffix verified from it
  // extends here (the own trust refresh moves it). A peer account: from its pin, moved by what
  // verifies.
  asio::awaitable<Result<AccountTrust>> account_trust(const wire::DeliveryAccount& account,
                                                      std::uint32_t& chain_requests) {
    const bool own = account.account_id == own_account_id_;
    const wire::V2EventRoster boundary{account.account_id, account.boundary.sequence,
                                       account.boundary.head_hash, account.boundary.revocation_epoch};
    Result<std::optional<VerifiedRoster>> pinned = own_chain_;
    if (own) {
      if (auto dropped = drop_own_peer_pin(account.account_id); !dropped) {
        co_return std::unexpected(std::move(dropped.error()));
      }
      if (!own_chain_) co_return AccountTrust{std::nullopt, Error("trust state not initialized")};
      if (auto refused = own_boundary_refusal(boundary, own_chain_->checkpoint)) {
        co_return AccountTrust{own_chain_, std::move(refused)};
      }
    } else {
      pinned = store::load_peer_account_pin(store_, account.account_id);
    }
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    if (*pinned && boundary_names(boundary, (*pinned)->checkpoint)) {
      co_return AccountTrust{std::move(*pinned), std::nullopt};
    }
    ++chain_requests;
    auto reply = co_await fetch_peer_chain(client_, account.account_id,
                                           *pinned ? (*pinned)->checkpoint.sequence : 0);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto verified = *reply ? verify_peer_chain(*pinned, account.account_id, **reply)
                           : Result<VerifiedRoster>(std::unexpected(std::move(reply->error())));
    // What cannot be verified leaves the pin as it was; its devices still count.
    if (!verified) co_return AccountTrust{std::move(*pinned), std::move(verified.error())};
    if (!own &&
        (!*pinned || !md::trust_checkpoint_eq((*pinned)->checkpoint, verified->checkpoint))) {
      if (auto moved = move_pin(*pinned, *verified); !moved) {
        co_return std::unexpected(std::move(moved.error()));
      }
    }
    std::optional<Error> refusal;
    if (!boundary_names(boundary, verified->checkpoint)) refusal = Error(std::string(kBoundaryNotHead));
    co_return AccountTrust{std::move(*verified), std::move(refusal)};
  }

  // Pins `verified` in place of `pinned`. Another task that verified the same head first (the
  // sync loop and a delivery task meet at a first contact) leaves nothing to do.
  Status move_pin(const std::optional<VerifiedRoster>& pinned, const VerifiedRoster& verified) {
    const std::optional<TrustCheckpoint> previous =
        pinned ? std::optional(pinned->checkpoint) : std::nullopt;
    auto saved = store::save_peer_account_pin(store_, previous, verified);
    if (saved) return saved;
    auto now = store::load_peer_account_pin(store_, verified.checkpoint.account_id);
    if (now && *now && md::trust_checkpoint_eq((*now)->checkpoint, verified.checkpoint)) return {};
    return saved;
  }

  // The account's first refusal stays in the store for the interface; an account that verified
  // clears the refusal its conversation showed before.
  Status settle_alert(const Uuid& conversation_id, const JudgedAccount& one,
                      std::span<const store::PeerTrustAlert> standing) {
    const Uuid& account_id = one.account->account_id;
    if (one.refused.empty()) {
      if (std::ranges::find(standing, account_id, &store::PeerTrustAlert::account_id) ==
          standing.end()) {
        return {};
      }
      return store::clear_peer_trust_alert(store_, conversation_id, account_id);
    }
    const PeerTrustRefusal& first = one.refused.front();
    return store::record_peer_trust_alert(store_, {conversation_id, first.account_id,
                                                   first.device_id,
                                                   first.error.outermost_phrase(), clock_.now_ms()});
  }

  const net::ApiClient& client_;
  store::LocalStore store_;
  const Clock& clock_;
  std::optional<Uuid> own_account_id_;
  std::optional<VerifiedRoster> own_chain_;
  HeldMembers held_;
};

}  // namespace

Result<VerifiedRoster> verify_peer_chain(const std::optional<VerifiedRoster>& pinned,
                                         const Uuid& account_id, const wire::TrustResponse& reply) {
  if (reply.account_id != account_id) return fail(std::string(kPeerTrustBindingMismatch));
  if (pinned) {
    if (auto head = check_reply_head(pinned->checkpoint, reply); !head) {
      return std::unexpected(std::move(head.error()));
    }
  }
  auto transitions = decode_transitions(reply.transitions);
  if (!transitions) return std::unexpected(std::move(transitions.error()));
  const std::uint64_t after = pinned ? pinned->checkpoint.sequence : 0;
  if (!transitions->empty() && (after == std::numeric_limits<std::uint64_t>::max() ||
                                transitions->front().transition.sequence != after + 1)) {
    return fail("incremental trust response is not contiguous");
  }
  auto roster = pinned ? md::apply_trust_suffix(*pinned, *transitions)
                       : md::verify_trust_chain(*transitions, std::nullopt);
  if (!roster) return roster;
  if (roster->checkpoint.account_id != account_id) return fail("trust account changed");
  if (auto named = check_reply_names_roster(reply, *roster); !named) {
    return std::unexpected(std::move(named.error()));
  }
  return roster;
}

bool boundary_names(const wire::V2EventRoster& boundary, const TrustCheckpoint& checkpoint) {
  if (boundary.account_id != checkpoint.account_id || boundary.sequence != checkpoint.sequence ||
      boundary.revocation_epoch != checkpoint.revocation_epoch) {
    return false;
  }
  auto head = md::decode_binary32(boundary.head_hash);
  return head && *head == checkpoint.head_hash;
}

std::vector<PeerTrustRefusal> check_account_devices(const VerifiedRoster* verified,
                                                    const Uuid& account_id,
                                                    std::span<const wire::DeliveryDevice> devices,
                                                    std::vector<wire::DeliveryDevice>& trusted) {
  std::vector<PeerTrustRefusal> refused;
  for (const wire::DeliveryDevice& device : devices) {
    auto bytes = base64_decode(device.key_bundle, Base64::url_unpadded);
    auto bundle = bytes ? crypto::decode_delivery_key_bundle(*bytes)
                        : Result<device_trust::DeviceBundle>(std::unexpected(bytes.error()));
    if (!bundle) {
      trusted.push_back(device);
      continue;
    }
    const crypto::VerifiedDevice* held = nullptr;
    if (verified) {
      const auto found = verified->devices.find(device.device_id);
      if (found != verified->devices.end() && found->second.state == crypto::DeviceState::active) {
        held = &found->second;
      }
    }
    if (!held) {
      refused.push_back({account_id, device.device_id, Error(std::string(kDeviceNotInChain))});
    } else if (held->signing_key != bundle->signing_key || held->olm_key != bundle->olm_key) {
      refused.push_back({account_id, device.device_id, Error(std::string(kDeviceKeyMismatch))});
    } else {
      trusted.push_back(device);
    }
  }
  return refused;
}

asio::awaitable<Result<TrustedDeliveryRoster>> trust_delivery_roster(const net::ApiClient& client,
                                                                     wire::DeliveryRoster roster,
                                                                     const Clock& clock) {
  RosterTrust trust(client, clock);
  co_return co_await trust.run(std::move(roster));
}

asio::awaitable<Result<TrustedDeliveryRoster>> fetch_trusted_delivery_roster(
    const net::ApiClient& client, Uuid conversation_id, const Clock& clock) {
  auto roster = co_await fetch_delivery_roster_record(client, conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  co_return co_await trust_delivery_roster(client, std::move(*roster), clock);
}

asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_roster_to_encrypt_for(
    const net::ApiClient& client, Uuid conversation_id, const Clock& clock) {
  auto trusted = co_await fetch_trusted_delivery_roster(client, conversation_id, clock);
  if (!trusted) co_return std::unexpected(std::move(trusted.error()));
  // A refusal that leaves no device of another account would have the content reach only this
  // account's own devices: nobody at the other end reads it, and the server, which requires the
  // refused devices, refuses the event. The content waits with the refusal instead.
  if (!trusted->reaches_another_account && !trusted->refusals.empty()) {
    co_return std::unexpected(std::move(trusted->refusals.front().error));
  }
  co_return std::move(trusted->roster);
}

}  // namespace zb::delivery
