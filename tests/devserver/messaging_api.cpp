/*
 * Builds the JSON bodies and makes the HTTP calls that messaging tests need against a devserver. A
 * device begins as a minted session plus generated keys; uploading its public keys and then
 * signing a genesis transition makes it ready. Its access token then authorizes creating
 * conversations and reading delivery rosters, and the roster entries go as JSON text into an
 * event's body. Transport errors, unexpected statuses and unreadable replies come back as error
 * values, so the caller decides whether a test fails.
 */
#include "devserver/messaging_api.hpp"

#include <fmt/format.h>

#include "zb/crypto/key_bundle.hpp"
#include "zb/multi_device/transition_signing.hpp"

namespace zb::test {
namespace {

// Reduces a reply to success or error. A transport error is passed on as it is, while a wrong
// status becomes a message that carries the server's body, so a failing test shows the reason.
Status expect_status(Result<net::HttpResponse> response, unsigned status, std::string_view what) {
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != status) {
    return fail(fmt::format("{} answered {}: {}", what, response->status, response->body));
  }
  return {};
}

std::string uuid_array(const std::vector<Uuid>& ids) {
  std::string out = "[";
  // A size of 1 means that only the opening bracket is there, so the first id gets no comma. An
  // empty list gives `[]`.
  for (const Uuid& id : ids) out += fmt::format(R"({}"{}")", out.size() == 1 ? "" : ",", id.to_string());
  return out + "]";
}

}  // namespace

// Encodes only the public part of the state, then leaves the JSON to the overload below.
std::string key_upload_body(const crypto::CryptoState& state) {
  return key_upload_body(crypto::encode_public_key_bundle(state));
}

std::string key_upload_body(std::string_view text) {
  std::string bytes;
  for (const char c : text) {
    // Each byte is written as a decimal number, so `AB` becomes `{"key_bundle":[65,66]}`. Without
    // the cast, fmt would print the character itself instead of its number.
    bytes += fmt::format("{}{}", bytes.empty() ? "" : ",", static_cast<unsigned char>(c));
  }
  return R"({"key_bundle":[)" + bytes + "]}";
}

// The session comes first because the keys are generated for the device id it carries. Nothing is
// uploaded yet, so a test can use the device in that state.
Result<MessagingDevice> new_device(const DevserverProcess& server, RandomSource& random,
                                   std::string_view query) {
  auto session = mint_session(server, query);
  if (!session) return std::unexpected(std::move(session.error()));
  auto state = crypto::generate_device_key_bundle(session->device_id, random);
  if (!state) return std::unexpected(std::move(state.error()));
  return MessagingDevice{std::move(*session), std::move(*state)};
}

Status upload_keys(const DevserverProcess& server, const MessagingDevice& device) {
  return expect_status(
      call(server, {net::HttpMethod::put,
                    "/v1/devices/" + device.session.device_id.to_string() + "/keys",
                    key_upload_body(device.state), device.session.access_token, {}}),
      204, "key upload");
}

// Signs the account's first trust transition with the device's own account key, over identity keys
// taken from the same state, and posts it.
Status start_trust_chain(const DevserverProcess& server, const MessagingDevice& device,
                         RandomSource& random) {
  auto bundle = crypto::local_identity_keys(device.state);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto genesis = multi_device::sign_genesis_transition(
      device.session.account_id, *bundle, static_cast<std::uint64_t>(now_ms()),
      device.state.account, random);
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  return expect_status(post(server, "/v2/account/trust/genesis", genesis_body(*genesis),
                            device.session.access_token),
                       200, "trust genesis");
}

// Uploads the keys before starting the trust chain, and returns the device only when both steps
// succeeded.
Result<MessagingDevice> ready_device(const DevserverProcess& server, RandomSource& random) {
  auto device = new_device(server, random);
  if (!device) return device;
  if (auto uploaded = upload_keys(server, *device); !uploaded) {
    return std::unexpected(std::move(uploaded.error()));
  }
  if (auto started = start_trust_chain(server, *device, random); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return device;
}

// Doubled braces are fmt's escape for a literal one. The kind and title go in without JSON
// escaping, so they must hold no quotes or backslashes; a missing title becomes `null`, not an
// empty string.
std::string conversation_body(std::string_view kind, const std::vector<Uuid>& members,
                              std::optional<std::string> title) {
  return fmt::format(R"({{"kind":"{}","member_device_ids":{},"title":{}}})", kind,
                     uuid_array(members), title ? "\"" + *title + "\"" : "null");
}

Result<Uuid> create_conversation(const DevserverProcess& server, const MessagingDevice& creator,
                                 std::string_view kind, const std::vector<Uuid>& members,
                                 std::optional<std::string> title) {
  auto reply = post(server, "/v2/conversations", conversation_body(kind, members, std::move(title)),
                    creator.session.access_token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only 201 counts as created; any other status, even another success, is an error.
  if (reply->status != 201) {
    return fail(fmt::format("conversation creation answered {}: {}", reply->status, reply->body));
  }
  auto created =
      wire::in_context(wire::read<wire::CreateConversationResponse>(reply->body), "creation reply");
  if (!created) return std::unexpected(std::move(created.error()));
  return created->conversation.id;
}

// `rosters_json` is inserted as it stands and must already be a JSON array, such as the function
// of that name below returns. The ciphertext is quoted but not escaped.
std::string event_body(const Uuid& client_event_id, const Uuid& conversation_id,
                       const std::vector<TestEnvelope>& envelopes, const std::string& rosters_json,
                       std::string_view event_kind) {
  std::string listed;
  for (const TestEnvelope& envelope : envelopes) {
    listed += fmt::format(R"({}{{"ciphertext":"{}","recipient_device_id":"{}"}})",
                          listed.empty() ? "" : ",", envelope.ciphertext,
                          envelope.recipient_device_id.to_string());
  }
  return fmt::format(
      R"({{"client_event_id":"{}","conversation_id":"{}","envelopes":[{}],"event_kind":"{}","rosters":{}}})",
      client_event_id.to_string(), conversation_id.to_string(), listed, event_kind, rosters_json);
}

// Gives one entry per account, in the order of the server's reply. It is a snapshot, so a test
// that wants a stale roster can keep an old result.
Result<std::vector<wire::V2EventRoster>> current_rosters(const DevserverProcess& server,
                                                         const MessagingDevice& device,
                                                         const Uuid& conversation) {
  auto reply = get(server, "/v2/conversations/" + conversation.to_string() + "/delivery-roster",
                   device.session.access_token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) {
    return fail(fmt::format("delivery roster answered {}: {}", reply->status, reply->body));
  }
  auto roster = wire::in_context(wire::read<wire::DeliveryRoster>(reply->body), "delivery roster");
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::vector<wire::V2EventRoster> rosters;
  for (const wire::DeliveryAccount& account : roster->accounts) {
    // The fields are filled by position: sequence, head hash, then revocation epoch, which is not
    // the order in which the JSON below names them.
    rosters.push_back({account.account_id, account.boundary.sequence, account.boundary.head_hash,
                       account.boundary.revocation_epoch});
  }
  return rosters;
}

// The id and hash are quoted, the epoch and sequence are bare numbers, and no rosters give `[]`.
std::string rosters_json(const std::vector<wire::V2EventRoster>& rosters) {
  std::string out = "[";
  for (const wire::V2EventRoster& roster : rosters) {
    out += fmt::format(
        R"({}{{"account_id":"{}","head_hash":"{}","revocation_epoch":{},"sequence":{}}})",
        out.size() == 1 ? "" : ",", roster.account_id.to_string(), roster.head_hash,
        roster.revocation_epoch, roster.sequence);
  }
  return out + "]";
}

}  // namespace zb::test
