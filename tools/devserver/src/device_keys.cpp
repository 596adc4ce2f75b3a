// PUT /v1/devices/{id}/keys: a device publishes its signed public key bundle. The server checks
// the signature and the device id, and, once the account's trust chain holds the device, that
// the bundle carries the identity keys of its entry there; it keeps the bundle in its canonical
// 114-byte form, which delivery rosters hand to senders. With its first bundle a device joins
// every conversation its account takes part in, and receives their events from then on.

#include <algorithm>

#include "conversations.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/crypto/key_records.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace zb::devserver {
namespace {

// The upload as the client writes it: the bytes of the bundle's JSON text as numbers.
struct KeyBundleBody {
  std::vector<std::uint8_t> key_bundle;

  static constexpr auto wire() {
    return wire::record<KeyBundleBody>("KeyBundleUpload",
                                       wire::required("key_bundle", &KeyBundleBody::key_bundle));
  }
};

Checked<device_trust::DeviceBundle> checked_bundle(const KeyBundleBody& body,
                                                   const Uuid& device_id) {
  const std::string_view text(reinterpret_cast<const char*>(body.key_bundle.data()),
                              body.key_bundle.size());
  auto bundle = wire::read<crypto::DeviceKeyBundle>(text);
  if (!bundle) return refuse(400, "`key_bundle`: " + bundle.error().to_string());
  if (auto verified = crypto::verify_device_key_bundle(*bundle, device_id); !verified) {
    return refuse(400, "`key_bundle`: " + verified.error().to_string());
  }
  auto signing = crypto::decode_ed25519_key(bundle->ed25519);
  auto olm = crypto::decode_curve25519_key(bundle->curve25519);
  auto fallback = crypto::decode_curve25519_key(bundle->fallback_key);
  if (!signing || !olm || !fallback) return refuse(400, "`key_bundle` holds an unreadable key");
  return device_trust::DeviceBundle{device_id, *signing, *olm, *fallback};
}

// The bundle's identity keys must be those that the device's entry in its account's chain
// holds; a device that no transition has admitted yet may publish any.
Checked<bool> check_chain_entry(Database& db, const device_trust::DeviceBundle& bundle) {
  auto row = db.query("SELECT signing_key, olm_key FROM devices WHERE device_id = ?1;",
                      bundle.device_id.to_string());
  if (!row) return internal_failure(row.error());
  auto found = row->step();
  if (!found) return internal_failure(found.error());
  if (!*found) return refuse(404, "unknown device");
  const Bytes signing = row->blob(0);
  const Bytes olm = row->blob(1);
  if (signing.empty() && olm.empty()) return true;
  if (!std::ranges::equal(signing, bundle.signing_key) || !std::ranges::equal(olm, bundle.olm_key)) {
    return refuse(409, "the key bundle does not match the device's entry in its account's trust chain");
  }
  return true;
}

Result<bool> has_published(Database& db, const Uuid& device_id) {
  auto row =
      db.query("SELECT 1 FROM device_key_bundles WHERE device_id = ?1;", device_id.to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  return row->step();
}

Response put_keys(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto device_id = uuid_parameter(request, "id");
  if (!device_id) return std::move(device_id.error());
  if (*device_id != caller->device_id) {
    return text_response(403, "a device publishes only its own keys");
  }
  auto body = read_json_body<KeyBundleBody>(request);
  if (!body) return std::move(body.error());
  auto bundle = checked_bundle(*body, *device_id);
  if (!bundle) return std::move(bundle.error());
  if (auto matches = check_chain_entry(state.database, *bundle); !matches) {
    return std::move(matches.error());
  }
  const auto encoded = device_trust::encode_device_bundle(*bundle);
  Database& db = state.database;
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto published = has_published(db, *device_id);
  if (!published) return internal_error(published.error());
  if (auto stored = db.execute(
          "INSERT INTO device_key_bundles (device_id, bundle, uploaded_at_ms) VALUES (?1, ?2, ?3)"
          " ON CONFLICT (device_id) DO UPDATE SET bundle = excluded.bundle,"
          " uploaded_at_ms = excluded.uploaded_at_ms;",
          device_id->to_string(), Blob{encoded}, state.clock.now_ms());
      !stored) {
    return internal_error(stored.error());
  }
  if (!*published) {
    if (auto joined = join_account_conversations(db, *device_id, caller->account_id); !joined) {
      return internal_error(joined.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return text_response(204, "");
}

}  // namespace

void register_device_key_routes(ServerState& state) {
  state.router.add(http::verb::put, "/v1/devices/{id}/keys",
                   [&state](const Request& request) { return put_keys(state, request); });
}

}  // namespace zb::devserver
