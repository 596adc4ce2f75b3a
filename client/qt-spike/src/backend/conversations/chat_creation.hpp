#pragma once

// Chat creation: a direct chat with one peer device or a group of devices is registered with
// the server by one POST "/v2/conversations", then stored in the local store. No encryption is
// involved; a failure is final and leaves the local store as it was.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/net/http.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

enum class ChatKind { direct, group };

// Each creation builds its own client: 12 s for the whole exchange, no separate connect bound.
inline constexpr net::HttpClientSettings kChatCreationClientSettings{std::nullopt,
                                                                    std::chrono::seconds(12)};

// Where a creation is sent, and with which session.
struct ChatServer {
  std::string origin;  // without a trailing "/"
  std::string access_token;
  net::HttpClientSettings client_settings = kChatCreationClientSettings;
};

// The new conversation's id, or a status text for the user.
using ChatCreationResult = std::variant<Uuid, std::string>;

// `title` is trimmed and not empty; it stays on this device (the request's title is null).
// `peer_device_id` is never this device.
boost::asio::awaitable<ChatCreationResult> create_direct_chat(ChatServer server,
                                                              store::LocalStore store,
                                                              std::string title,
                                                              Uuid peer_device_id);

// `member_device_ids`: at least one, without this device, ascending by their bytes and unique;
// sent in that order with the trimmed, non-empty `title`.
boost::asio::awaitable<ChatCreationResult> create_group_chat(ChatServer server,
                                                             std::vector<Uuid> member_device_ids,
                                                             std::string title,
                                                             store::LocalStore store);

// The status line the interface shows for a result.
std::string chat_creation_status(ChatKind kind, const ChatCreationResult& result);

// The seam through which a worker hands its result to the interface thread.
class ChatCreationResults {
 public:
  virtual ~ChatCreationResults() = default;
  virtual void post(ChatKind kind, ChatCreationResult result) = 0;
};

// The bodies of the two worker threads: each builds its own run time, runs its task to the end
// and posts the one result.
void run_create_direct_worker(ChatServer server, store::LocalStore store, std::string title,
                              Uuid peer_device_id, ChatCreationResults& results);
void run_create_group_worker(ChatServer server, std::vector<Uuid> member_device_ids,
                             std::string title, store::LocalStore store,
                             ChatCreationResults& results);

}  // namespace zb::backend
