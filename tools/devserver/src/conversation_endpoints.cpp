// Conversations: creating direct chats and groups, listing the caller's conversations, and
// the delivery roster that senders encrypt for.

#include <algorithm>

#include "accounts.hpp"
#include "conversations.hpp"
#include "messaging_replies.hpp"
#include "peer_trust.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/base/unicode_whitespace.hpp"

namespace zb::devserver {
namespace {

// Bounds the devices a request may name, not the size of the conversation: members_of adds the
// caller and further devices of the accounts afterwards, so a stored conversation can have more
// than 127 members.
constexpr std::size_t kMaxNamedMembers = 127;
// The client stores a group title of at most 128 bytes; the server keeps to the same bound.
constexpr std::size_t kMaxTitleBytes = 128;

// The creation body as the client writes it (write_create_conversation_request).
struct CreateConversationBody {
  std::string kind;
  std::vector<Uuid> member_device_ids;
  // Optional on the wire because a direct chat needs none; checked_body insists on it for a group.
  std::optional<std::string> title;

  static constexpr auto wire() {
    using B = CreateConversationBody;
    return wire::record<B>("CreateConversationRequest", wire::required("kind", &B::kind),
                           wire::required("member_device_ids", &B::member_device_ids),
                           wire::optional("title", &B::title, wire::Emit::null_if_absent));
  }
};

// Leaves the title out, unlike the entries that list_conversations builds.
CreatedConversation created_reply(const ConversationRow& row) {
  return {row.conversation_id, row.kind, row.member_device_ids,
          format_timestamp(row.created_at_ms)};
}

// Judges the body by itself, without the database; whether the named devices exist is left to
// members_of. A body that comes back can be stored as it is.
Checked<CreateConversationBody> checked_body(const Request& request, const Uuid& caller_device) {
  auto body = read_json_body<CreateConversationBody>(request);
  if (!body) return body;
  if (body->kind != "direct" && body->kind != "group") {
    return refuse(400, "`kind` is \"direct\" or \"group\"");
  }
  const std::size_t count = body->member_device_ids.size();
  if (body->kind == "direct" && count != 1) return refuse(400, "a direct chat names one device");
  // A direct chat arrives here with exactly one device, so this refuses only groups, with 0 or
  // with 128 and more.
  if (count == 0 || count > kMaxNamedMembers) {
    return refuse(400, "a group names 1 to 127 devices");
  }
  if (std::ranges::find(body->member_device_ids, caller_device) != body->member_device_ids.end()) {
    return refuse(400, "the members are the other devices, not the caller's own");
  }
  // Equal ids become neighbours only once sorted. A copy is sorted because members_of keeps the
  // order in which the body names the devices.
  std::vector<Uuid> sorted = body->member_device_ids;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    return refuse(400, "a device is named twice");
  }
  if (body->kind == "direct") body->title.reset();  // a direct chat's title stays on the device
  // Absence is tested first, as the other two tests dereference the title. The size counts bytes:
  // 64 two-byte characters just fit, 65 make 130 bytes and are refused.
  if (body->kind == "group" && (!body->title || is_unicode_whitespace_only(*body->title) ||
                                body->title->size() > kMaxTitleBytes)) {
    return refuse(400, "a group has a title of 1 to 128 bytes");
  }
  return body;
}

// The named devices, the caller, then every device with published keys of each account taking
// part (the caller's first): a device without keys joins once it publishes them.
Checked<std::vector<Uuid>> members_of(Database& db, const Caller& caller,
                                      const std::vector<Uuid>& named) {
  // The order follows from the steps below. If A1 names B1, and A1, A2, B1 and B2 all have keys,
  // the result is B1, A1, A2, B2.
  std::vector<Uuid> members;
  std::vector<Uuid> accounts{caller.account_id};
  // Skips ids already present, since the account lookups below return named devices and the caller
  // again; the first position wins.
  const auto add = [&members](const Uuid& device_id) {
    if (std::ranges::find(members, device_id) == members.end()) members.push_back(device_id);
  };
  for (const Uuid& device_id : named) {
    auto device = find_device(db, device_id);
    if (!device) return internal_failure(device.error());
    // A revoked device gets the same answer as a missing one. Published keys are not required of a
    // named device.
    if (!*device || (*device)->state == wire::DeviceState::revoked) {
      return refuse(404, "a member device is unknown");
    }
    add(device_id);
    // Two named devices of one account, or one of the caller's own account, must not cause a
    // second lookup.
    if (std::ranges::find(accounts, (*device)->account_id) == accounts.end()) {
      accounts.push_back((*device)->account_id);
    }
  }
  // Added explicitly, so the caller is a member even before it has published keys.
  add(caller.device_id);
  for (const Uuid& account_id : accounts) {
    auto devices = devices_with_keys(db, account_id);
    if (!devices) return internal_failure(devices.error());
    std::ranges::for_each(*devices, add);
  }
  return members;
}

Response create_conversation(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = checked_body(request, caller->device_id);
  if (!body) return std::move(body.error());
  Database& db = state.database;
  // Opened before members_of, so that the device lookups and the insert share one transaction.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto members = members_of(db, *caller, body->member_device_ids);
  if (!members) return std::move(members.error());
  // The member list is moved into the row, so the code below reads it from there.
  const ConversationRow row{Uuid::random(state.random), body->kind, body->title,
                            state.clock.now_ms(), std::move(*members)};
  if (auto stored = insert_conversation(db, row, caller->device_id); !stored) {
    return internal_error(stored.error());
  }
  // Must precede the notifications: a member woken earlier could sync before the conversation is
  // visible to it.
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  // The other members learn the conversation on their next sync pass, which this starts.
  for (const Uuid& member : row.member_device_ids) {
    // The caller learns the result from the reply, but the other devices of its account are
    // notified too.
    if (member != caller->device_id) state.push.notify(member);
  }
  return json_response(201, CreatedConversationReply{created_reply(row)});
}

Response list_conversations(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  // Looked up by device, not by account, so a device sees just the conversations it belongs to
  // itself.
  auto rows = device_conversations(state.database, caller->device_id);
  if (!rows) return internal_error(rows.error());
  ConversationsReply reply;
  for (const ConversationRow& row : *rows) {
    reply.conversations.push_back({row.conversation_id, row.kind, row.title,
                                   row.member_device_ids, format_timestamp(row.created_at_ms)});
  }
  return json_response(200, reply);
}

Response fetch_delivery_roster(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto conversation_id = uuid_parameter(request, "id");
  if (!conversation_id) return std::move(conversation_id.error());
  // Membership is settled before the roster is built, and a refusal goes out unchanged.
  auto conversation = member_conversation(state.database, *conversation_id, caller->device_id);
  if (!conversation) return std::move(conversation.error());
  auto roster = served_delivery_roster(state, *conversation, caller->device_id);
  if (!roster) return std::move(roster.error());
  return json_response(200, *roster);
}

}  // namespace

// The handlers hold a reference to the state, which must outlive their use by the router.
void register_conversation_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/conversations", [&state](const Request& request) {
    return create_conversation(state, request);
  });
  state.router.add(http::verb::get, "/v2/conversations", [&state](const Request& request) {
    return list_conversations(state, request);
  });
  // The placeholder's name must match the "id" that fetch_delivery_roster asks for.
  state.router.add(http::verb::get, "/v2/conversations/{id}/delivery-roster",
                   [&state](const Request& request) {
                     return fetch_delivery_roster(state, request);
                   });
}

}  // namespace zb::devserver
