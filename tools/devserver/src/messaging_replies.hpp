/*
 * Describes JSON replies as plain structs, each with a wire() that ties a key to a member by
 * pointer. The outer structs wrap or list the inner ones, so a handler fills the rows first and
 * passes the whole reply to json_response, as plant_group does. Times are held as finished
 * strings, so the caller formats them before filling a struct.
 */
#pragma once

// The server's forms of the client's conversation and sync replies: the same keys in the same
// order, with times written as RFC 3339 text (the client's date-time codec only reads).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/wire/wire.hpp"

namespace zb::devserver {

// wire::Conversation inside wire::CreateConversationResponse.
struct CreatedConversation {
  // plant_group fills this struct by position, so the order of the members matters as much as
  // their types. Reordering them here means changing that initializer too.
  Uuid id;
  std::string kind;
  std::vector<Uuid> member_device_ids;
  std::string created_at;

  friend bool operator==(const CreatedConversation&, const CreatedConversation&) = default;
  static constexpr auto wire() {
    using C = CreatedConversation;
    // The record name is the client's type name, not this struct's. The key here is `id`, while
    // the listed form below calls the same kind of value `conversation_id`; the two are not
    // interchangeable.
    return wire::record<C>("Conversation", wire::required("id", &C::id),
                           wire::required("kind", &C::kind),
                           wire::required("member_device_ids", &C::member_device_ids),
                           wire::required("created_at", &C::created_at));
  }
};

// Adds one level to the JSON: the conversation sits under a `conversation` key and not at the top,
// which is why plant_group's initializer has two pairs of braces.
struct CreatedConversationReply {
  CreatedConversation conversation;

  friend bool operator==(const CreatedConversationReply&, const CreatedConversationReply&) = default;
  static constexpr auto wire() {
    return wire::record<CreatedConversationReply>(
        "CreateConversationResponse",
        wire::required("conversation", &CreatedConversationReply::conversation));
  }
};

// wire::V2Conversation inside wire::V2ConversationsResponse.
struct ListedConversation {
  Uuid conversation_id;
  std::string kind;
  // Empty when there is no title, which differs from a title of zero characters. The wire
  // description asks for null in that case, so the key is still written.
  std::optional<std::string> title;
  std::vector<Uuid> member_device_ids;
  std::string created_at;

  // The comparison goes member by member, and the device ids compare in order: the same devices
  // listed in another order make two unequal conversations.
  friend bool operator==(const ListedConversation&, const ListedConversation&) = default;
  static constexpr auto wire() {
    using C = ListedConversation;
    return wire::record<C>("V2Conversation", wire::required("conversation_id", &C::conversation_id),
                           wire::required("kind", &C::kind),
                           wire::optional("title", &C::title, wire::Emit::null_if_absent),
                           wire::required("member_device_ids", &C::member_device_ids),
                           wire::required("created_at", &C::created_at));
  }
};

// The list is wrapped in an object under `conversations`, and having no conversations is an empty
// list, not a missing key.
struct ConversationsReply {
  std::vector<ListedConversation> conversations;

  friend bool operator==(const ConversationsReply&, const ConversationsReply&) = default;
  static constexpr auto wire() {
    return wire::record<ConversationsReply>(
        "V2ConversationsResponse", wire::required("conversations", &ConversationsReply::conversations));
  }
};

// wire::SyncV2Event inside wire::SyncV2Response.
struct StreamEvent {
  // Two numbers of one type stand side by side here, followed by three ids of one type. Swapping
  // two of them in a positional initializer would still compile, so check the order where an event
  // is filled.
  std::uint64_t server_sequence = 0;
  std::uint64_t event_order = 0;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid client_event_id;
  std::string event_kind;
  std::string created_at;
  std::string ciphertext;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
  static constexpr auto wire() {
    using E = StreamEvent;
    return wire::record<E>(
        "SyncV2Event", wire::required("server_sequence", &E::server_sequence),
        wire::required("event_order", &E::event_order),
        wire::required("conversation_id", &E::conversation_id),
        wire::required("sender_device_id", &E::sender_device_id),
        wire::required("client_event_id", &E::client_event_id),
        wire::required("event_kind", &E::event_kind), wire::required("created_at", &E::created_at),
        wire::required("ciphertext", &E::ciphertext));
  }
};

struct StreamPage {
  std::vector<StreamEvent> events;
  // Required whatever has_more says, so a page with no events still has to carry a cursor.
  std::string next_cursor;
  bool has_more = false;

  friend bool operator==(const StreamPage&, const StreamPage&) = default;
  static constexpr auto wire() {
    return wire::record<StreamPage>("SyncV2Response",
                                    wire::required("events", &StreamPage::events),
                                    wire::required("next_cursor", &StreamPage::next_cursor),
                                    wire::required("has_more", &StreamPage::has_more));
  }
};

}  // namespace zb::devserver
