#pragma once

// Devices that take part in messaging on a running devserver: a minted session, an encryption
// identity of their own, the uploaded key bundle and the account's trust genesis, plus the
// requests of the conversation, event and stream endpoints.

#include <optional>
#include <string>
#include <vector>

#include "devserver/devserver_api.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::test {

struct MessagingDevice {
  MintedSession session;
  crypto::CryptoState state;
};

// The body of PUT /v1/devices/{id}/keys for `state`: the bytes of its bundle's JSON text as a
// byte array, written out by hand.
std::string key_upload_body(const crypto::CryptoState& state);
// The same for a bundle's JSON text as given.
std::string key_upload_body(std::string_view bundle_text);

// A minted session (`query` as for mint_session) with a fresh identity; nothing is uploaded.
Result<MessagingDevice> new_device(const DevserverProcess& server, RandomSource& random,
                                   std::string_view query = "");
Status upload_keys(const DevserverProcess& server, const MessagingDevice& device);
// The genesis of the device's account, signed by its own identity key.
Status start_trust_chain(const DevserverProcess& server, const MessagingDevice& device,
                         RandomSource& random);
// The first device of a new account, with the account's chain started and its keys published.
Result<MessagingDevice> ready_device(const DevserverProcess& server, RandomSource& random);

// {"kind":...,"member_device_ids":[...],"title":...} with the members in the given order.
std::string conversation_body(std::string_view kind, const std::vector<Uuid>& members,
                              std::optional<std::string> title);
// POST /v2/conversations; the new conversation's id.
Result<Uuid> create_conversation(const DevserverProcess& server, const MessagingDevice& creator,
                                 std::string_view kind, const std::vector<Uuid>& members,
                                 std::optional<std::string> title = std::nullopt);

// One envelope of an event body: any base64url text stands in for a ciphertext here.
struct TestEnvelope {
  Uuid recipient_device_id;
  std::string ciphertext;
};
// The event submission body with the rosters given as their JSON array text.
std::string event_body(const Uuid& client_event_id, const Uuid& conversation_id,
                       const std::vector<TestEnvelope>& envelopes, const std::string& rosters_json,
                       std::string_view event_kind = "message.olm.v1");
// The boundaries of the conversation's delivery roster as `device` fetches it.
Result<std::vector<wire::V2EventRoster>> current_rosters(const DevserverProcess& server,
                                                         const MessagingDevice& device,
                                                         const Uuid& conversation);
// Boundaries as the JSON array an event carries, keys in byte order.
std::string rosters_json(const std::vector<wire::V2EventRoster>& rosters);

}  // namespace zb::test
