#pragma once

// The server's event stream, conversation list and conversation-creation reply, and the group
// envelope inside a group event's ciphertext. The client only reads these records; each is
// read with `read<T>` from the whole body (or, for the envelope, from the decoded ciphertext).
// The one body written here is the conversation-creation request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// One event of the stream. `ciphertext` is base64url without padding; the reader keeps it as
// text and the sync pass decodes it.
struct SyncV2Event {
  std::uint64_t server_sequence = 0;
  std::uint64_t event_order = 0;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid client_event_id;
  std::string event_kind;
  DateTime created_at;
  std::string ciphertext;

  static constexpr bool read_only = true;
  friend bool operator==(const SyncV2Event&, const SyncV2Event&) = default;
  static constexpr auto wire() {
    using E = SyncV2Event;
    return record<E>(
        "SyncV2Event", required("server_sequence", &E::server_sequence),
        required("event_order", &E::event_order), required("conversation_id", &E::conversation_id),
        required("sender_device_id", &E::sender_device_id),
        required("client_event_id", &E::client_event_id), required("event_kind", &E::event_kind),
        required("created_at", &E::created_at), required("ciphertext", &E::ciphertext));
  }
};

// One page of the stream: the reply of GET "/v2/sync".
struct SyncV2Response {
  std::vector<SyncV2Event> events;
  std::string next_cursor;
  bool has_more = false;

  static constexpr bool read_only = true;
  friend bool operator==(const SyncV2Response&, const SyncV2Response&) = default;
  static constexpr auto wire() {
    return record<SyncV2Response>("SyncV2Response", required("events", &SyncV2Response::events),
                                  required("next_cursor", &SyncV2Response::next_cursor),
                                  required("has_more", &SyncV2Response::has_more));
  }
};

// The body of an HTTP 409 reply to a page request.
struct SyncErrorResponse {
  std::string code;  // "cursor_stale" when the cursor is no longer valid
  std::string message;
  bool retryable = false;

  static constexpr bool read_only = true;
  friend bool operator==(const SyncErrorResponse&, const SyncErrorResponse&) = default;
  static constexpr auto wire() {
    return record<SyncErrorResponse>("SyncErrorResponse",
                                     required("code", &SyncErrorResponse::code),
                                     required("message", &SyncErrorResponse::message),
                                     required("retryable", &SyncErrorResponse::retryable));
  }
};

inline constexpr std::string_view kCursorStaleCode = "cursor_stale";

// The reply of POST "/v2/sync/cursor/recover".
struct RecoverCursorResponse {
  std::string cursor;
  std::uint64_t acknowledged_event_order = 0;

  static constexpr bool read_only = true;
  friend bool operator==(const RecoverCursorResponse&, const RecoverCursorResponse&) = default;
  static constexpr auto wire() {
    using R = RecoverCursorResponse;
    return record<R>("RecoverCursorResponse", required("cursor", &R::cursor),
                     required("acknowledged_event_order", &R::acknowledged_event_order));
  }
};

// One conversation of the list. `kind` is free text: the sync pass keeps "direct" and "group"
// and passes over the others.
struct V2Conversation {
  Uuid conversation_id;
  std::string kind;
  std::optional<std::string> title;
  std::vector<Uuid> member_device_ids;
  DateTime created_at;

  static constexpr bool read_only = true;
  friend bool operator==(const V2Conversation&, const V2Conversation&) = default;
  static constexpr auto wire() {
    using C = V2Conversation;
    return record<C>("V2Conversation", required("conversation_id", &C::conversation_id),
                     required("kind", &C::kind), optional("title", &C::title, Emit::null_if_absent),
                     required("member_device_ids", &C::member_device_ids),
                     required("created_at", &C::created_at));
  }
};

// The reply of GET "/v2/conversations".
struct V2ConversationsResponse {
  std::vector<V2Conversation> conversations;

  static constexpr bool read_only = true;
  friend bool operator==(const V2ConversationsResponse&, const V2ConversationsResponse&) = default;
  static constexpr auto wire() {
    return record<V2ConversationsResponse>(
        "V2ConversationsResponse",
        required("conversations", &V2ConversationsResponse::conversations));
  }
};

// A conversation as its creation reply names it; unlike V2Conversation, `kind` must be one of
// the ConversationKind texts.
struct Conversation {
  Uuid id;
  ConversationKind kind = ConversationKind::direct;
  std::vector<Uuid> member_device_ids;
  DateTime created_at;

  static constexpr bool read_only = true;
  friend bool operator==(const Conversation&, const Conversation&) = default;
  static constexpr auto wire() {
    return record<Conversation>("Conversation", required("id", &Conversation::id),
                                required("kind", &Conversation::kind),
                                required("member_device_ids", &Conversation::member_device_ids),
                                required("created_at", &Conversation::created_at));
  }
};

// The body of POST "/v2/conversations". Written only: `title` is written as null for a direct
// chat, whose one member is the peer device.
struct CreateConversationRequest {
  ConversationKind kind = ConversationKind::direct;
  std::vector<Uuid> member_device_ids;
  std::optional<std::string> title;
};

std::string write_create_conversation_request(const CreateConversationRequest& request);

template <JsonBodyRequest Request>
void json_body_create_conversation(Request& request, const CreateConversationRequest& body) {
  set_written_json_body(request, [&] { return write_create_conversation_request(body); });
}

// The reply of POST "/v2/conversations".
struct CreateConversationResponse {
  Conversation conversation;

  static constexpr bool read_only = true;
  friend bool operator==(const CreateConversationResponse&,
                         const CreateConversationResponse&) = default;
  static constexpr auto wire() {
    return record<CreateConversationResponse>(
        "CreateConversationResponse",
        required("conversation", &CreateConversationResponse::conversation));
  }
};

// The ciphertext of one recipient device inside a group envelope: the bytes of the JSON text
// of its OlmEnvelope.
struct GroupOlmEntry {
  Uuid recipient_device_id;
  std::vector<std::uint8_t> ciphertext;

  static constexpr bool read_only = true;
  friend bool operator==(const GroupOlmEntry&, const GroupOlmEntry&) = default;
  static constexpr auto wire() {
    return record<GroupOlmEntry>(
        "GroupOlmEntry", required("recipient_device_id", &GroupOlmEntry::recipient_device_id),
        required("ciphertext", &GroupOlmEntry::ciphertext));
  }
};

// The decoded ciphertext of a "message.olm.group.v1" event.
struct GroupOlmEnvelope {
  std::uint8_t version = 0;
  Uuid conversation_id;
  Uuid client_event_id;
  std::vector<GroupOlmEntry> entries;

  static constexpr bool read_only = true;
  friend bool operator==(const GroupOlmEnvelope&, const GroupOlmEnvelope&) = default;
  static constexpr auto wire() {
    using G = GroupOlmEnvelope;
    return record<G>("GroupOlmEnvelope", required("version", &G::version),
                     required("conversation_id", &G::conversation_id),
                     required("client_event_id", &G::client_event_id),
                     required("entries", &G::entries));
  }
};

inline constexpr std::string_view kDirectEventKind = "message.olm.v1";
inline constexpr std::string_view kGroupEventKind = "message.olm.group.v1";

// The callers' words for a document that does not read.
inline constexpr std::string_view kDecodeSyncPage = "decode v2 sync page";
inline constexpr std::string_view kDecodeSyncConflict = "decode v2 sync conflict";
inline constexpr std::string_view kDecodeConversations = "decode v2 conversations";
inline constexpr std::string_view kDecodeGroupEnvelope = "decode group envelope";
// The creation flows replace a failed read of the creation reply with this status text.
inline constexpr std::string_view kCreatedConversationInvalid = "Некорректный ответ сервера";
// The sync pass's words for an event ciphertext that is not strict base64url.
inline constexpr std::string_view kDecodeEventEnvelope = "decode v2 event envelope";

}  // namespace zb::wire
