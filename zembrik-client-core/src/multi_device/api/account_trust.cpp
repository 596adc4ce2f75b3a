/*
 * Brings the device's stored view of its account's trust chain up to date with the server, and
 * creates the chain's first entry. A refresh loads the pinned checkpoint, fetches the transitions
 * after it and then the device list, and hands both replies to accept_account_trust. That function
 * works out a verified roster locally and treats the server's summaries as claims that must equal
 * it before the new state is stored. Creating a genesis writes nothing to the store: the
 * transition is checked before it is sent, and the reply is compared with it afterwards.
 */
#include "zb/multi_device/api/account_trust.hpp"

#include <algorithm>
#include <limits>

#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/transition_wire.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/trust_storage.hpp"

namespace zb::multi_device {

namespace {

using device_trust::SignedTransition;
using device_trust::TransitionAction;

constexpr EndpointPhrases kGenesisCall{"create account trust genesis",
                                       "account trust genesis rejected",
                                       wire::kDecodeAccountTrustGenesis};
constexpr EndpointPhrases kTrustChainCall{"fetch account trust chain", "account trust chain rejected",
                                          wire::kDecodeAccountTrustChain};
constexpr EndpointPhrases kDevicesCall{"fetch account devices", "account devices rejected",
                                       wire::kDecodeAccountDevices};

// A whole chain of transitions at about 500 characters each; the other replies are small.
constexpr std::uint64_t kTrustChainBodyLimit = 8 * 1024 * 1024;
constexpr std::uint64_t kDevicesBodyLimit = 1024 * 1024;
constexpr std::uint64_t kGenesisBodyLimit = 64 * 1024;

constexpr std::string_view kGenesisMismatch = "account trust genesis response mismatch";
constexpr std::string_view kCheckpointMismatch = "server trust checkpoint does not match verified chain";

// The current device gets -1 so that it sorts ahead of the states, which follow in the numeric
// order of their enum.
int display_rank(const wire::AccountDevice& device) {
  return device.current ? -1 : static_cast<int>(device.state);
}

// The first transition of an incremental reply must follow the pinned sequence directly.
bool follows(std::uint64_t first_sequence, std::uint64_t after_sequence) {
  // Without the maximum check, adding 1 to the largest sequence would wrap to 0 and let a
  // transition numbered 0 follow it. With 4 pinned, just 5 passes.
  return after_sequence < std::numeric_limits<std::uint64_t>::max() &&
         first_sequence == after_sequence + 1;
}

// Decodes in reply order and gives up at the first bad transition, so callers get the whole list
// or an error, never a part of it.
Result<std::vector<SignedTransition>> decode_transitions(
    std::span<const wire::TrustTransitionWire> transitions) {
  std::vector<SignedTransition> decoded;
  decoded.reserve(transitions.size());
  for (const auto& transition : transitions) {
    auto one = decode_trust_transition_wire(transition);
    if (!one) return std::unexpected(std::move(one.error()));
    decoded.push_back(std::move(*one));
  }
  return decoded;
}

// The roster the reply's transitions extend: the one kept for the pinned checkpoint (rebuilt
// from the stored chain when its snapshot is missing), or a whole chain verified from genesis.
Result<crypto::VerifiedRoster> verified_roster(const store::LocalStore& store,
                                               const std::optional<crypto::TrustCheckpoint>& pinned,
                                               std::span<const SignedTransition> transitions) {
  // With no pin there is nothing to extend, so the transitions have to form a chain of their own.
  if (!pinned) return verify_trust_chain(transitions, std::nullopt);
  auto kept = store::load_verified_roster(store, *pinned);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) {
    auto rebuilt = store::load_trust_transitions(store);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    if (!*rebuilt) return fail("verified roster state is unavailable");
    // The rebuilt roster is written back before the new transitions are applied, so this write has
    // already happened if they are then refused.
    if (auto committed = store::commit_roster_snapshot(store, **rebuilt); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    kept = std::move(rebuilt);
  }
  return apply_trust_suffix(**kept, transitions);
}

// Whether `summary` names `checkpoint`; a head text that is not a strict 32-byte field fails
// with its decoding error.
Result<bool> names_checkpoint(std::uint64_t sequence, std::string_view head_hash,
                              std::uint64_t revocation_epoch,
                              const crypto::TrustCheckpoint& checkpoint) {
  // The numbers are compared first, so a head text is decoded only when sequence and epoch agree.
  // A summary with a wrong sequence and a malformed head therefore gives false, not a decoding
  // error.
  if (sequence != checkpoint.sequence || revocation_epoch != checkpoint.revocation_epoch) {
    return false;
  }
  auto head = decode_binary32(head_hash);
  if (!head) return std::unexpected(std::move(head.error()));
  return *head == checkpoint.head_hash;
}

// Requires the chain reply and the device list to name the very checkpoint that the local
// verification reached. The two replies come from separate requests, so if the chain grows in
// between, say the roster ends at 5 while the device list already reports 6, the refresh fails
// with a mismatch and has to be run again.
Status check_server_checkpoints(const crypto::VerifiedRoster& roster,
                                const wire::TrustResponse& trust,
                                const wire::DevicesResponse& devices) {
  const crypto::TrustCheckpoint& checkpoint = roster.checkpoint;
  if (trust.account_id != checkpoint.account_id) return fail(std::string(kCheckpointMismatch));
  for (const wire::TrustSummary& summary :
       {wire::TrustSummary{trust.sequence, trust.head_hash, trust.revocation_epoch}, devices.trust}) {
    auto named = names_checkpoint(summary.sequence, summary.head_hash, summary.revocation_epoch,
                                  checkpoint);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) return fail(std::string(kCheckpointMismatch));
  }
  return {};
}

// Exactly one listed device is current, it is this device, and the roster holds it as active.
bool current_device_marked(const crypto::VerifiedRoster& roster,
                           std::span<const wire::AccountDevice> devices, const Uuid& device_id) {
  const auto current = std::ranges::count_if(devices, &wire::AccountDevice::current);
  // A count of exactly one also guarantees that the search below finds a device, so its result can
  // be dereferenced without a check against the end.
  if (current != 1) return false;
  const auto marked = std::ranges::find_if(devices, &wire::AccountDevice::current);
  if (marked->device_id != device_id) return false;
  const auto verified = roster.devices.find(device_id);
  return verified != roster.devices.end() && verified->second.state == crypto::DeviceState::active;
}

// The server is asked for transitions after the given sequence; 0 asks for the chain from its
// first transition.
boost::asio::awaitable<Result<wire::TrustResponse>> fetch_trust_chain(
    const MultiDeviceClient& client, std::uint64_t after_sequence) {
  co_return co_await call_endpoint<wire::TrustResponse>(
      client,
      client_request(client, net::HttpMethod::get,
                     "/v2/account/trust?after_sequence=" + std::to_string(after_sequence)),
      kTrustChainBodyLimit, kTrustChainCall);
}

boost::asio::awaitable<Result<wire::DevicesResponse>> fetch_account_devices(
    const MultiDeviceClient& client) {
  co_return co_await call_endpoint<wire::DevicesResponse>(
      client, client_request(client, net::HttpMethod::get, "/v2/account/devices"),
      kDevicesBodyLimit, kDevicesCall);
}

boost::asio::awaitable<Result<wire::TrustUpdateResponse>> post_genesis(
    const MultiDeviceClient& client, net::HttpRequest request) {
  co_return co_await call_endpoint<wire::TrustUpdateResponse>(client, std::move(request),
                                                              kGenesisBodyLimit, kGenesisCall);
}

}  // namespace

// Builds the request body only for a genesis that names this device as its actor and whose
// signature verifies. Name and platform are normalized under their own limits before they go into
// the request.
Result<wire::TrustGenesisRequest> genesis_request(const Uuid& device_id,
                                                  const SignedTransition& genesis,
                                                  std::string_view name, std::string_view platform) {
  if (genesis.transition.action != TransitionAction::Genesis ||
      genesis.transition.actor_device_id != device_id) {
    return fail("genesis is not bound to the current device");
  }
  if (auto verified = device_trust::verify_signed_transition(genesis); !verified) {
    return std::unexpected(device_trust::to_error(verified.error()).wrap("invalid local genesis signature"));
  }
  wire::TrustGenesisRequest request;
  const Bytes encoded = device_trust::encode_trust_transition(genesis.transition);
  std::ranges::copy(encoded, request.genesis.encoded.begin());
  std::ranges::copy(genesis.signature, request.genesis.signature.begin());
  request.name = normalize_device_label(name, kDeviceNameLimit);
  request.platform = normalize_device_label(platform, kOwnPlatformLimit);
  return request;
}

// Accepts the reply only if it describes a chain holding exactly this genesis: the same account,
// sequence 1, revocation epoch 0 and the head hash computed here from the signed transition. The
// returned summary thus contains no server value that was not compared.
Result<wire::TrustSummary> check_genesis_reply(const SignedTransition& genesis,
                                               const wire::TrustUpdateResponse& reply) {
  if (reply.account_id != genesis.transition.account_id || reply.trust.sequence != 1 ||
      reply.trust.revocation_epoch != 0) {
    return fail(std::string(kGenesisMismatch));
  }
  // Decoding the head text first keeps a malformed field apart from a well-formed hash of another
  // transition: the former returns the decoding error, the latter the mismatch.
  auto head = decode_binary32(reply.trust.head_hash);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head != device_trust::transition_hash(genesis)) return fail(std::string(kGenesisMismatch));
  return wire::TrustSummary{1, reply.trust.head_hash, 0};
}

namespace {

Result<net::HttpRequest> genesis_http_request(const MultiDeviceClient& client,
                                              const SignedTransition& genesis,
                                              std::string_view name, std::string_view platform) {
  auto body = genesis_request(client.device_id, genesis, name, platform);
  if (!body) return std::unexpected(std::move(body.error()));
  net::HttpRequest request = client_request(client, net::HttpMethod::post, "/v2/account/trust/genesis");
  wire::json_body_trust_genesis(request, *body);
  return request;
}

}  // namespace

boost::asio::awaitable<Result<wire::TrustSummary>> create_account_trust_genesis(
    const MultiDeviceClient& client, const SignedTransition& genesis, std::string_view name,
    std::string_view platform) {
  // The request is built before anything is awaited, so a genesis that fails its checks ends the
  // call without network traffic.
  auto request = genesis_http_request(client, genesis, name, platform);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto reply = co_await post_genesis(client, std::move(*request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return check_genesis_reply(genesis, *reply);
}

void sort_account_devices(std::vector<wire::AccountDevice>& devices) {
  // Stable sorting keeps the given order among devices of equal rank. A list with states 1, 0, 1
  // and then the current device becomes current, 0, 1, 1, with the two devices of state 1 in their
  // former order.
  std::ranges::stable_sort(devices, {}, display_rank);
}

// Turns two server replies into verified state. The checks run from cheap to dependent: the
// replies must belong together, the transitions must join the pin, the roster must verify, the
// summaries must match it, and the device list must fit the roster. `pinned` has to be the
// checkpoint whose sequence the chain was requested with.
Result<VerifiedAccountDevices> accept_account_trust(const store::LocalStore& store,
                                                    const Uuid& device_id,
                                                    const std::optional<crypto::TrustCheckpoint>& pinned,
                                                    const wire::TrustResponse& trust,
                                                    const wire::DevicesResponse& devices) {
  if (devices.account_id != trust.account_id || devices.current_device_id != device_id) {
    return fail("account device response binding mismatch");
  }
  auto transitions = decode_transitions(trust.transitions);
  if (!transitions) return std::unexpected(std::move(transitions.error()));
  // Sequences start at 1, so 0 stands for no pin and makes follows demand the genesis as the first
  // transition.
  const std::uint64_t after_sequence = pinned ? pinned->sequence : 0;
  // An empty reply has no first transition to test. With a pin it means nothing new, and the
  // checkpoint comparison further down still has to agree with the kept roster.
  if (!transitions->empty() && !follows(transitions->front().transition.sequence, after_sequence)) {
    return fail("incremental trust response is not contiguous");
  }
  auto roster = verified_roster(store, pinned, *transitions);
  if (!roster) return std::unexpected(std::move(roster.error()));
  if (auto agreed = check_server_checkpoints(*roster, trust, devices); !agreed) {
    return std::unexpected(std::move(agreed.error()));
  }

  std::vector<wire::AccountDevice> listed;
  listed.reserve(devices.devices.size());
  // The reply is const, so normalized copies are made; the binding, the marker check, the store
  // and the caller all work with these copies, not with the raw texts.
  for (const auto& device : devices.devices) listed.push_back(normalize_account_device(device));
  if (auto bound = bind_device_metadata(*roster, listed); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (!current_device_marked(*roster, listed, device_id)) {
    return fail("device roster has invalid current-device markers");
  }

  // Storing waits until every check above has passed, so a rejected reply changes no trust state
  // beyond a snapshot rebuilt in verified_roster. The pinned checkpoint goes along with a refresh;
  // a first acceptance passes none.
  const Status stored =
      pinned ? store::refresh_trust_state(store, *pinned, *roster, listed, *transitions)
             : store::replace_trust_state(store, std::nullopt, *roster, listed, *transitions);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The display order is applied after storing and affects the returned list.
  sort_account_devices(listed);
  return VerifiedAccountDevices{std::move(listed), std::move(*roster)};
}

boost::asio::awaitable<Result<VerifiedAccountDevices>> refresh_account_trust(
    const MultiDeviceClient& client) {
  // The pin is read once and used twice, for the starting sequence of the request and for the
  // roster the reply extends. Reading it again after the awaits could pair the transitions with a
  // different checkpoint.
  auto pinned = store::load_trust_checkpoint(client.store);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  // The chain request completes before the device list is asked for.
  auto trust = co_await fetch_trust_chain(client, *pinned ? (*pinned)->sequence : 0);
  if (!trust) co_return std::unexpected(std::move(trust.error()));
  auto devices = co_await fetch_account_devices(client);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  co_return accept_account_trust(client.store, client.device_id, *pinned, *trust, *devices);
}

}  // namespace zb::multi_device
