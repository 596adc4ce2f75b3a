/*
 * Brings the server's conversations and event pages into the local store and reports progress back
 * to the server. receive_events refreshes the conversations first, then requests pages from the
 * starting cursor and applies each page before asking for the next. It hands the last applied
 * cursor to its caller in the outcome and does not acknowledge it. acknowledge_cursor is the
 * separate second step: it posts a cursor and, once the server accepts it, writes the two metadata
 * entries that starting_cursor reads at the start of a later pass.
 */
#include "zb/sync/event_ingestion.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/net/log.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/wire/records/sync.hpp"
#include "zb/wire/value.hpp"

namespace zb::sync {
namespace {

namespace asio = boost::asio;

// Only a group with a usable title takes the upsert that carries a title. Direct conversations,
// and groups whose title is absent, blank or too long, all go through the call at the end.
Status store_conversation(const store::LocalStore& store, const wire::V2Conversation& listed) {
  const bool group = listed.kind == "group";
  // Any kind other than "group" becomes direct here, so the caller must filter out unknown kinds
  // first.
  wire::Conversation conversation{listed.conversation_id,
                                  group ? wire::ConversationKind::group
                                        : wire::ConversationKind::direct,
                                  listed.member_device_ids, listed.created_at};
  if (group && listed.title && !is_unicode_whitespace_only(*listed.title)) {
    // The limit counts bytes, not characters: a title of ten three-byte characters measures 30. A
    // title of exactly the maximum size is still kept.
    if (listed.title->size() <= store::kMaxConversationTitleBytes) {
      return store::upsert_conversation(store, conversation, *listed.title, std::nullopt);
    }
    // A title the store cannot keep (another account chose it) gives way to the default one:
    // the group's members must be known for its accounts to be read and written to.
    net::log_line(fmt::format("sync: conversation {} keeps its default title",
                              listed.conversation_id.to_string()));
  }
  return store::create_group_conversation(store, conversation);
}

// A failed request, a rejected status or an undecodable list ends discovery with an error, which
// also stops the caller before it asks for events. A failure to store a single conversation does
// not.
asio::awaitable<Status> discover_conversations(const net::QuickApiClient& client,
                                               const store::LocalStore& store) {
  auto response = co_await client.http_client->send(
      net::authorized_request(client, net::HttpMethod::get, "/v2/conversations"),
      kConversationsBodyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->is_success()) co_return fail(std::string(kDiscoveryRejected));
  auto listed = wire::in_context(wire::read<wire::V2ConversationsResponse>(response->body),
                                 wire::kDecodeConversations);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // A conversation the store refuses is logged by id and left out, so that it cannot hold
  // back the others or the event pages.
  for (const wire::V2Conversation& conversation : listed->conversations) {
    // Unknown kinds are passed over without a log line; store_conversation would otherwise save
    // them as direct.
    if (conversation.kind != "direct" && conversation.kind != "group") continue;
    if (auto stored = store_conversation(store, conversation); !stored) {
      net::log_line(fmt::format("sync: conversation {} skipped: {}",
                                conversation.conversation_id.to_string(),
                                stored.error().to_string()));
    }
  }
  co_return Status{};
}

// The acknowledged cursor; none unless the marker says one was acknowledged.
Result<std::optional<std::string>> starting_cursor(const store::LocalStore& store) {
  auto marker = store::get_client_metadata(store, kCursorMarkerKey);
  if (!marker) return std::unexpected(std::move(marker.error()));
  // With no cursor, page_path leaves the parameter out and the first page is requested without a
  // position.
  if (*marker != "1") return std::nullopt;
  return store::get_client_metadata(store, kSyncCursorKey);
}

// Why the cache cannot keep a received event, if it cannot: its sequence must lie below the
// range of this device's saved messages, and its time must be one the cache can write.
std::optional<std::string_view> unstorable_reason(const wire::SyncV2Event& event) {
  // The first local sequence is itself refused: if it were 1000, an event with sequence 999 would
  // pass and one with 1000 would not. The sequence is checked before the time, so an event that
  // fails both is logged for its sequence.
  if (event.server_sequence >= static_cast<std::uint64_t>(store::kFirstLocalSequence)) {
    return kSequenceOutOfRange;
  }
  if (!store::cached_event_time_in_range(event.created_at)) return kTimeOutOfRange;
  return std::nullopt;
}

// The events of a page for the cache. One that the cache cannot keep or whose ciphertext is
// not strict base64url is left out and logged by id, so that it cannot hold back the others.
std::vector<store::CachedEvent> cacheable_events(const std::vector<wire::SyncV2Event>& events) {
  const auto skip = [](const wire::SyncV2Event& event, std::string_view reason) {
    net::log_line(
        fmt::format("sync: event {} skipped: {}", event.client_event_id.to_string(), reason));
  };
  std::vector<store::CachedEvent> cached;
  cached.reserve(events.size());
  for (const wire::SyncV2Event& event : events) {
    if (const auto reason = unstorable_reason(event)) {
      skip(event, *reason);
      continue;
    }
    // A ciphertext is no secret: the table-driven decoder serves, as strict as the other.
    auto ciphertext = base64_decode_public(event.ciphertext, Base64::url_unpadded);
    if (!ciphertext) {
      skip(event, wire::kDecodeEventEnvelope);
      continue;
    }
    // The cache receives the decoded bytes, not the base64url text, and events keep the order of
    // the page.
    cached.push_back({event.server_sequence, event.conversation_id, event.sender_device_id,
                      event.client_event_id, event.event_kind, std::move(*ciphertext),
                      event.created_at});
  }
  return cached;
}

// The cursor is percent-encoded because a reserved character would change the query: "a+b&c" is
// sent as "a%2Bb%26c", where a bare "&" would end the parameter early.
std::string page_path(const std::optional<std::string>& cursor) {
  std::string path = fmt::format("/v2/sync?limit={}", kSyncPageLimit);
  if (cursor) path += "&cursor=" + boost::urls::encode(*cursor, boost::urls::unreserved_chars);
  return path;
}

// Asks the server for a replacement cursor and only returns it; nothing is stored here, so the
// caller must continue its paging from the result.
asio::awaitable<Result<std::string>> recover_cursor(const net::QuickApiClient& client) {
  auto request = net::authorized_request(client, net::HttpMethod::post, "/v2/sync/cursor/recover");
  wire::set_written_json_body(request, [] { return std::string("{}"); });
  auto response = co_await client.http_client->send(std::move(request), kSmallReplyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->is_success()) {
    co_return fail(fmt::format("v2 sync cursor recovery rejected: HTTP {}", response->status));
  }
  auto recovered = wire::in_context(wire::read<wire::RecoverCursorResponse>(response->body),
                                    "decode v2 cursor recovery");
  if (!recovered) co_return std::unexpected(std::move(recovered.error()));
  co_return std::move(recovered->cursor);
}

}  // namespace

// An error on a later page returns no outcome, yet the pages applied before it are not rolled back
// here.
asio::awaitable<Result<ReceiveOutcome>> receive_events(const net::QuickApiClient& client) {
  const store::LocalStore store{client.db_path};
  if (auto discovered = co_await discover_conversations(client, store); !discovered) {
    co_return std::unexpected(std::move(discovered.error()));
  }
  auto cursor = starting_cursor(store);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));

  ReceiveOutcome outcome;
  // Allows one recovery per call. The retry after a recovery does not count as a page, so without
  // this flag a server that kept answering "stale" would hold the loop forever.
  bool recovered = false;
  // Counts applied pages only. If the limit were 3 and the server had 5 pages, the loop would end
  // after the third with more_pages true and the outcome holding the third page's next cursor.
  for (int pages = 0; pages < kMaxPagesPerPass;) {
    auto response = co_await client.http_client->send(
        net::authorized_request(client, net::HttpMethod::get, page_path(*cursor)),
        kSyncPageBodyLimit);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Handled ahead of the general status check because the body's code decides whether the pass
    // can go on: a first stale cursor is replaced and the same request repeated, while any other
    // conflict ends the pass.
    if (response->status == 409) {
      auto conflict = wire::in_context(wire::read<wire::SyncErrorResponse>(response->body),
                                       wire::kDecodeSyncConflict);
      if (!conflict) co_return std::unexpected(std::move(conflict.error()));
      if (recovered || conflict->code != wire::kCursorStaleCode) {
        co_return fail(fmt::format("v2 sync conflict {}: {} (retryable={})", conflict->code,
                                   conflict->message, conflict->retryable));
      }
      auto fresh = co_await recover_cursor(client);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      *cursor = std::move(*fresh);
      recovered = true;
      continue;
    }
    if (!response->is_success()) {
      co_return fail(fmt::format("v2 sync rejected: HTTP {}", response->status));
    }
    auto page = wire::in_context(wire::read<wire::SyncV2Response>(response->body),
                                 wire::kDecodeSyncPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const auto events = cacheable_events(page->events);
    // The page must be applied before the outcome moves on, so that the caller never gets a cursor
    // for a page that failed to store. The next cursor also passes the events that
    // cacheable_events left out, so one bad event does not stop the paging.
    if (auto applied = store::apply_sync_page(store, events, page->next_cursor); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
    // Counts what the server sent, not what was cached: a page of 50 events with 2 left out adds
    // 50.
    outcome.received += page->events.size();
    outcome.cursor = page->next_cursor;
    outcome.more_pages = page->has_more;
    ++pages;
    if (!page->has_more) break;
    *cursor = page->next_cursor;
  }
  co_return outcome;
}

// The cursor is taken by value so that the coroutine owns it across the suspension; it is needed
// again after the reply. If the request fails or is rejected, the local entries stay unchanged.
asio::awaitable<Status> acknowledge_cursor(const net::QuickApiClient& client, std::string cursor) {
  auto request = net::authorized_request(client, net::HttpMethod::post, "/v2/sync/ack");
  const wire::Value body(wire::Value::Object{{"cursor", wire::Value(cursor)}});
  wire::set_written_json_body(request, [&] { return wire::write_value(body); });
  auto response = co_await client.http_client->send(std::move(request), kSmallReplyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->is_success()) co_return fail(std::string(kAcknowledgementRejected));
  const store::LocalStore store{client.db_path};
  // The cursor is written before its marker. In the reverse order, a failure between the two
  // writes of a first acknowledgement would leave the marker set with no matching cursor behind
  // it.
  if (auto saved = store::set_client_metadata(store, kSyncCursorKey, cursor); !saved) co_return saved;
  co_return store::set_client_metadata(store, kCursorMarkerKey, "1");
}

}  // namespace zb::sync
