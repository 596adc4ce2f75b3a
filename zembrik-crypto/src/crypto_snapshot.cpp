/*
 * Turns a device's crypto state into one JSON snapshot and back. The account and each Olm session
 * go in as pickles encrypted under the caller's key, while the public bundle and the peer pins are
 * written as plain records. Decoding settles version, bundle and account before it builds a state,
 * then adds the sessions through the function that also takes new ones, so the limit per peer
 * holds there too. The first failure ends either direction without a partial result.
 */
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto {
namespace {

constexpr std::string_view kEncodeContext = "encode encrypted crypto snapshot";

// The account's identity keys must be the ones its public bundle announces, text for text.
Status check_public_identity(const Account& account, const DeviceKeyBundle& bundle) {
  auto keys = account.identity_keys();
  if (!keys) return std::unexpected(keys.error());
  if (keys->curve25519 != bundle.curve25519 || keys->ed25519 != bundle.ed25519) {
    return fail("crypto snapshot public identity mismatch");
  }
  return {};
}

}  // namespace

Result<Bytes> encode_crypto_snapshot(const CryptoState& state, const PickleKey& key) {
  EncryptedSnapshot snapshot{
      kCryptoSnapshotVersion, state.device_id, state.public_bundle, {}, {}, {}};
  auto account_pickle = with_context(state.account.pickle(key), kEncodeContext);
  if (!account_pickle) return std::unexpected(account_pickle.error());
  snapshot.account_pickle = std::move(*account_pickle);
  // One flat entry per session, oldest first within a peer: sessions s1 and s2 of peer A become
  // (A, s1), (A, s2). Decoding needs this order to end up with the same newest session.
  for (const auto& [peer, sessions] : state.sessions) {
    for (const Session& session : sessions) {
      auto pickle = with_context(session.pickle(key), kEncodeContext);
      if (!pickle) return std::unexpected(pickle.error());
      snapshot.sessions.push_back({peer, std::move(*pickle)});
    }
  }
  // The map key is left out because decoding takes it again from the bundle's own device id.
  for (const auto& [peer, bundle] : state.peer_pins) snapshot.peer_pins.push_back(bundle);
  const std::string json = wire::write(snapshot);
  return Bytes(json.begin(), json.end());
}

void add_peer_session(CryptoState& state, const Uuid& peer_device_id, Session session) {
  std::vector<Session>& sessions = state.sessions[peer_device_id];
  // The back of the list is the newest session, which is the one used for encrypting.
  sessions.push_back(std::move(session));
  if (sessions.size() <= kMaxSessionsPerPeer) return;
  // Moved into a new list rather than erased in place: a session's handle lives in its own
  // buffer, so sessions are only ever move-constructed, never assigned over one another.
  std::vector<Session> newest;
  newest.reserve(kMaxSessionsPerPeer);
  // Stepping back this far stays inside the list only because the size check above has passed. The
  // oldest sessions, at the front, are dropped.
  for (auto it = sessions.end() - static_cast<std::ptrdiff_t>(kMaxSessionsPerPeer);
       it != sessions.end(); ++it) {
    newest.push_back(std::move(*it));
  }
  sessions = std::move(newest);
}

Result<CryptoState> decode_crypto_snapshot(std::span<const std::uint8_t> bytes,
                                           const PickleKey& key) {
  auto snapshot =
      wire::in_context(wire::read<EncryptedSnapshot>(bytes), "decode encrypted crypto snapshot");
  if (!snapshot) return std::unexpected(snapshot.error());
  if (snapshot->version != kCryptoSnapshotVersion) {
    return fail("unsupported crypto snapshot version");
  }
  if (auto verified = verify_device_key_bundle(snapshot->public_bundle, snapshot->device_id);
      !verified) {
    return std::unexpected(verified.error());
  }
  auto account =
      with_context(Account::unpickle(snapshot->account_pickle, key), "decrypt Olm account");
  if (!account) return std::unexpected(account.error());
  // A pickle that decrypts under the key could still hold a different account, so its keys are
  // compared with the bundle just verified.
  if (auto identity = check_public_identity(*account, snapshot->public_bundle); !identity) {
    return std::unexpected(identity.error());
  }

  CryptoState state{
      std::move(*account), std::move(snapshot->public_bundle), {}, {}, snapshot->device_id};
  for (const EncryptedSession& entry : snapshot->sessions) {
    auto session = with_context(Session::unpickle(entry.pickle, key), "decrypt Olm session");
    if (!session) return std::unexpected(session.error());
    add_peer_session(state, entry.peer_device_id, std::move(*session));
  }
  for (DeviceKeyBundle& pin : snapshot->peer_pins) {
    if (auto verified = verify_device_key_bundle(pin, pin.device_id); !verified) {
      return std::unexpected(verified.error());
    }
    // Copied out first, since the bundle is moved from in the same call that needs its id as the
    // key.
    const Uuid peer = pin.device_id;
    if (!state.peer_pins.emplace(peer, std::move(pin)).second) {
      return fail("duplicate peer key pin");
    }
  }
  return state;
}

}  // namespace zb::crypto
