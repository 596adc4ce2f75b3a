#include "backend/conversations/chat_creation.hpp"

#include "backend/runtime/worker_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "zb/net/api_client.hpp"
#include "zb/net/http.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/conversations.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::backend {
namespace {

// A reply names the conversation and its member devices; this bounds a hostile one.
constexpr std::uint64_t kCreationReplyBodyLimit = 1024 * 1024;

constexpr std::string_view kNoHttpClient = "Не удалось создать сетевой клиент";
constexpr std::string_view kNoConnection = "Нет соединения с сервером";
constexpr std::string_view kBadReply = "Некорректный ответ сервера";

struct ChatTexts {
  std::string_view rejected;  // "{}" is the status code
  std::string_view not_saved;
  std::string_view created;
};

const ChatTexts& texts_of(ChatKind kind) {
  static const ChatTexts kDirect{"Сервер отклонил создание чата: HTTP {}",
                                 "Не удалось сохранить чат", "Прямой чат создан"};
  static const ChatTexts kGroup{"Сервер отклонил создание группы: HTTP {}",
                                "Не удалось сохранить группу", "Защищённая группа создана"};
  return kind == ChatKind::group ? kGroup : kDirect;
}

// The text of an exchange that failed: one whose status had arrived before its body broke off,
// outgrew the limit or ran out of time is judged by that status, like a body that was read
// (the HTTP client's typed failure carries it); without a status the server was not reached.
std::string unanswered(const ChatTexts& texts, const Error& error) {
  const auto failure = net::http_failure(error);
  if (!failure || !failure->status) return std::string(kNoConnection);
  if (*failure->status < 200 || *failure->status > 299) {
    return fmt::format(fmt::runtime(texts.rejected), *failure->status);
  }
  return std::string(kBadReply);
}

// What the server's answer leaves: the stored conversation's id or the user's status text.
ChatCreationResult settle(const ChatTexts& texts, const Result<net::HttpResponse>& response,
                          const store::LocalStore& store, std::string_view title,
                          const std::optional<Uuid>& peer) {
  if (!response) return unanswered(texts, response.error());
  if (!response->is_success()) return fmt::format(fmt::runtime(texts.rejected), response->status);
  auto reply = wire::read<wire::CreateConversationResponse>(response->body);
  if (!reply) return std::string(kBadReply);
  // The server's member list is stored as it stands; the store's own error is not shown.
  if (!store::upsert_conversation(store, reply->conversation, title, peer)) {
    return std::string(texts.not_saved);
  }
  return reply->conversation.id;
}

boost::asio::awaitable<ChatCreationResult> create_chat(ChatKind kind, ChatServer server,
                                                       wire::CreateConversationRequest body,
                                                       store::LocalStore store,
                                                       std::string title,
                                                       std::optional<Uuid> peer) {
  const ChatTexts& texts = texts_of(kind);
  // A title the store would refuse is refused before the server creates a conversation that
  // this device could not record.
  if (title.size() > store::kMaxConversationTitleBytes) co_return std::string(texts.not_saved);

  auto client = net::HttpClient::build(server.client_settings);
  if (!client) co_return std::string(kNoHttpClient);
  auto request = net::authorized_request(server.origin, server.access_token, net::HttpMethod::post,
                                         "/v2/conversations");
  wire::json_body_create_conversation(request, body);
  const auto response = co_await (*client)->send(std::move(request), kCreationReplyBodyLimit);
  co_return settle(texts, response, store, title, peer);
}

template <class Task>
void run_worker(ChatKind kind, Task task, ChatCreationResults& results) {
  if (auto outcome = run_worker_task<ChatCreationResult>(std::move(task))) {
    results.post(kind, std::move(*outcome));
  }
}

}  // namespace

boost::asio::awaitable<ChatCreationResult> create_direct_chat(ChatServer server,
                                                              store::LocalStore store,
                                                              std::string title,
                                                              Uuid peer_device_id) {
  wire::CreateConversationRequest body{wire::ConversationKind::direct, {peer_device_id},
                                       std::nullopt};
  co_return co_await create_chat(ChatKind::direct, std::move(server), std::move(body), std::move(store),
                     std::move(title), peer_device_id);
}

boost::asio::awaitable<ChatCreationResult> create_group_chat(ChatServer server,
                                                             std::vector<Uuid> member_device_ids,
                                                             std::string title,
                                                             store::LocalStore store) {
  wire::CreateConversationRequest body{wire::ConversationKind::group,
                                       std::move(member_device_ids), title};
  co_return co_await create_chat(ChatKind::group, std::move(server), std::move(body), std::move(store),
                     std::move(title), std::nullopt);
}

std::string chat_creation_status(ChatKind kind, const ChatCreationResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  return std::string(texts_of(kind).created);
}

void run_create_direct_worker(ChatServer server, store::LocalStore store, std::string title,
                              Uuid peer_device_id, ChatCreationResults& results) {
  run_worker(ChatKind::direct,
             create_direct_chat(std::move(server), std::move(store), std::move(title),
                                peer_device_id),
             results);
}

void run_create_group_worker(ChatServer server, std::vector<Uuid> member_device_ids,
                             std::string title, store::LocalStore store,
                             ChatCreationResults& results) {
  run_worker(ChatKind::group,
             create_group_chat(std::move(server), std::move(member_device_ids), std::move(title),
                               std::move(store)),
             results);
}

}  // namespace zb::backend
