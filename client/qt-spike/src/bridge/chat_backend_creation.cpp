// ChatBackend's new conversations: a direct chat with one device or a group of devices, created
// on the server by a worker and selected once the local store holds it. At most one creation
// runs at a time: both refuse while `busy` is set.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/conversations/chat_creation.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/busy_operations.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/worker.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/store/conversations.hpp"

namespace zb::bridge {
namespace {

// Both public methods run their checks in a fixed order on the calling thread and end in
// start_creation, the one place that sets `busy` and starts the worker. The worker's result comes
// back through a callback that clears `busy`, shows the status and, on success, selects and
// reloads the new conversation. Checks about what the user typed set a status, while a missing
// session or an unreadable own device id ends the call silently.
constexpr std::string_view kBadDeviceId = "Некорректный ID устройства";
constexpr std::string_view kSameDevice = "Нельзя создать чат с этим же устройством";
constexpr std::string_view kNoStore = "Локальная база недоступна";
constexpr std::string_view kNoMembers = "Для группы нужен минимум один контакт";
constexpr std::string_view kNoGroupTitle = "Укажите название группы";
// The text names its limit as a literal while the checks use kMaxConversationTitleBytes, so the
// two must change together. The limit counts bytes: a Cyrillic letter takes two in UTF-8, so 128
// bytes hold 64 of them.
constexpr std::string_view kTitleLength = "Название должно содержать от 1 до 128 байт";
constexpr std::string_view kCreatingDirect = "Создаём прямой чат…";
constexpr std::string_view kCreatingGroup = "Создаём защищённую группу…";
// The trailing space separates the word from the part of the device id that create_direct appends.
constexpr std::string_view kContactTitle = "Контакт ";

std::optional<Uuid> device_of(const QString& text) {
  const std::string owned = to_backend_text(text);
  auto parsed = Uuid::parse(trim_unicode_whitespace(owned));
  return parsed ? std::optional<Uuid>(*parsed) : std::nullopt;
}

bool is_member_separator(char32_t c) { return c == U',' || c == U';' || is_unicode_whitespace(c); }

// The members named in `text`, split at White_Space, "," and ";": none when any piece is no
// device id; without `own`, ascending by their bytes and unique.
std::vector<Uuid> member_list(std::string_view text, const Uuid& own) {
  std::vector<Uuid> members;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  const auto take_piece = [&](std::size_t end) {
    // Neighbouring separators, as the comma and space in "a, b", leave an empty piece, which is
    // skipped and not treated as a bad id.
    if (end == piece_start) return true;
    const auto parsed = Uuid::parse(text.substr(piece_start, end - piece_start));
    // One bad piece discards the whole list, so a mistyped id never yields a group that silently
    // lacks that member.
    if (!parsed) return false;
    if (*parsed != own) members.push_back(*parsed);
    return true;
  };
  while (pos < text.size()) {
    // decode_code_point moves `pos` past the character, so its beginning is kept as the end of the
    // piece. With two 36-character ids joined by a comma, the comma is at 36: the first piece is
    // [0, 36) and the next begins at 37.
    const std::size_t start = pos;
    const auto c = decode_code_point(text, pos);
    // Bytes that do not decode are no separator and stay in the piece for Uuid::parse to judge.
    // The loop relies on `pos` advancing in that case too.
    if (!c || !is_member_separator(*c)) continue;
    if (!take_piece(start)) return {};
    piece_start = pos;
  }
  // The last piece has no separator after it, so the loop leaves it to this call.
  if (!take_piece(text.size())) return {};
  std::ranges::sort(members);
  // std::ranges::unique only drops equal neighbours, so the sort has to come first.
  const auto duplicates = std::ranges::unique(members);
  members.erase(duplicates.begin(), duplicates.end());
  return members;
}

// Expects the caller to have checked `busy` and built the task. `busy` stays set until one of the
// two callbacks runs; the second gets no result and only clears it, so that later creations are
// not refused.
void start_creation(ChatBackend& object, backend::ChatKind kind,
                    boost::asio::awaitable<backend::ChatCreationResult> task) {
  begin_busy_operation(object);
  object.setStatus(
      to_interface_text(kind == backend::ChatKind::direct ? kCreatingDirect : kCreatingGroup));
  start_worker(
      object.qt_thread(), std::move(task),
      [kind](ChatBackend& shown, backend::ChatCreationResult result) {
        end_busy_operation(shown);
        shown.setStatus(to_interface_text(backend::chat_creation_status(kind, result)));
        // The result holds an id only when the conversation was created; otherwise the selection
        // stays as it was and the status alone reports the outcome.
        if (const auto* created = std::get_if<Uuid>(&result)) {
          shown.backend_state().selected_conversation = *created;
          shown.reload_selected_conversation();
        }
      },
      [](ChatBackend& shown) { end_busy_operation(shown); });
}

}  // namespace
}  // namespace zb::bridge

void ChatBackend::create_direct(const QString& peer_device_id, const QString& title) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("create_direct"), [&] {
    if (busy()) return;
    // The peer is checked before this device's own id, so a mistyped id is reported even when the
    // own id cannot be read.
    const auto peer = device_of(peer_device_id);
    if (!peer) {
      setStatus(to_interface_text(kBadDeviceId));
      return;
    }
    const auto own = zb::Uuid::parse(to_backend_text(device_id()));
    if (!own) return;
    if (*own == *peer) {
      setStatus(to_interface_text(kSameDevice));
      return;
    }
    const std::string typed = to_backend_text(title);
    std::string trimmed(zb::trim_unicode_whitespace(typed));
    // An empty title is not an error here: the peer's first eight id characters, the group before
    // the first hyphen, stand in for it. A peer id starting with 3f2a91c0 gives "Контакт
    // 3f2a91c0".
    if (trimmed.empty()) trimmed = std::string(kContactTitle) + peer->to_string().substr(0, 8);
    const ChatBackendState& state = *state_;
    if (!state.access_token) return;
    if (!state.store) {
      setStatus(to_interface_text(kNoStore));
      return;
    }
    if (trimmed.size() > zb::store::kMaxConversationTitleBytes) {
      setStatus(to_interface_text(kTitleLength));
      return;
    }
    const BackendEnvironment& environment = backend_environment();
    start_creation(*this, zb::backend::ChatKind::direct,
                   environment.tasks.create_direct_chat(
                       {environment.server_origin, *state.access_token}, *state.store,
                       std::move(trimmed), *peer));
  });
}

void ChatBackend::create_group(const QString& member_device_ids, const QString& title) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("create_group"), [&] {
    if (busy()) return;
    const auto own = zb::Uuid::parse(to_backend_text(device_id()));
    if (!own) return;
    // The temporary text lives until the end of this statement, which is enough because
    // member_list returns ids by value and keeps no view of it.
    std::vector<zb::Uuid> members = member_list(to_backend_text(member_device_ids), *own);
    // An empty list covers three cases with one message: nothing was typed, some piece was no
    // device id, or only this device was named.
    if (members.empty()) {
      setStatus(to_interface_text(kNoMembers));
      return;
    }
    const std::string typed = to_backend_text(title);
    std::string trimmed(zb::trim_unicode_whitespace(typed));
    // Unlike a direct chat, a group has no fallback title, so an empty one stops the creation.
    if (trimmed.empty()) {
      setStatus(to_interface_text(kNoGroupTitle));
      return;
    }
    const ChatBackendState& state = *state_;
    if (!state.access_token || !state.store) return;
    if (trimmed.size() > zb::store::kMaxConversationTitleBytes) {
      setStatus(to_interface_text(kTitleLength));
      return;
    }
    const BackendEnvironment& environment = backend_environment();
    start_creation(*this, zb::backend::ChatKind::group,
                   environment.tasks.create_group_chat(
                       {environment.server_origin, *state.access_token}, std::move(members),
                       std::move(trimmed), *state.store));
  });
}
