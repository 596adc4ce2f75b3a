#pragma once

// The receive and acknowledgement steps of a pass: the conversation list, up to four pages of
// the server's event stream into the local cache, and the acknowledged cursor.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/net/api_client.hpp"

namespace zb::sync {

inline constexpr std::string_view kSyncCursorKey = "v2_sync_cursor";
inline constexpr std::string_view kCursorMarkerKey = "v2_server_sequence_cache_v1";
inline constexpr std::uint32_t kSyncPageLimit = 250;
inline constexpr int kMaxPagesPerPass = 4;
// 250 events of a few kilobytes each with room to spare; a longer page is refused.
inline constexpr std::uint64_t kSyncPageBodyLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kConversationsBodyLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kSmallReplyLimit = 64 * 1024;

inline constexpr std::string_view kDiscoveryRejected = "v2 conversation discovery rejected";
inline constexpr std::string_view kAcknowledgementRejected = "v2 sync acknowledgement rejected";
inline constexpr std::string_view kSequenceOutOfRange = "server sequence outside the stream's range";
inline constexpr std::string_view kTimeOutOfRange = "event time outside the years 0000 to 9999";

struct ReceiveOutcome {
  std::string cursor;  // the next_cursor of the last page read
  std::uint64_t received = 0;
  bool more_pages = false;
};

// Conversation discovery, then pages from the acknowledged cursor (or none), recovering a stale
// cursor once. A conversation that the store refuses is logged by id and skipped. An event
// whose ciphertext does not decode, whose sequence reaches the saved-messages range or whose
// time the cache cannot write is left out of its page and logged by id; the rest of the page
// is stored.
boost::asio::awaitable<Result<ReceiveOutcome>> receive_events(const net::QuickApiClient& client);

// POST "/v2/sync/ack", then the cursor and its marker in the store.
boost::asio::awaitable<Status> acknowledge_cursor(const net::QuickApiClient& client,
                                                  std::string cursor);

}  // namespace zb::sync
