// ChatBackend's name of the sender of a message row in a group: what the local store calls
// the sender's device, read once per message revision.

#include <algorithm>
#include <string>

#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/store/conversations.hpp"

namespace {

// The length of a device id as the interface shortens it.
constexpr std::size_t kShortIdLength = 8;

// The members of the selected conversation for this revision, read when the held ones are
// of another revision or conversation; a read that fails names no one.
const zb::bridge::SenderNames& sender_names(const zb::bridge::ChatBackendState& state,
                                            std::int32_t revision, const zb::Uuid& own) {
  auto& held = state.sender_names;
  if (held && held->conversation == state.selected_conversation && held->revision == revision) {
    return *held;
  }
  held.emplace();
  held->conversation = state.selected_conversation;
  held->revision = revision;
  if (!state.store || !state.selected_conversation) return *held;
  auto read = zb::store::list_member_names(*state.store, *state.selected_conversation);
  if (!read || !read->group) return *held;
  held->members = std::move(read->members);
  // Other people's devices: neither this one nor one of this account's.
  const auto others = std::ranges::count_if(held->members, [&](const auto& member) {
    return member.device_id != own && !member.own_device_name;
  });
  held->named = others >= 2;
  return *held;
}

}  // namespace

QString ChatBackend::message_sender_name(std::int32_t index) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("message_sender_name"), [&] {
    const auto at = zb::bridge::row_at(index, state_->message_rows.size());
    if (!at) return QString();
    const zb::wire::LocalMessage& row = state_->message_rows[*at];
    const auto own = zb::Uuid::parse(zb::bridge::to_backend_text(device_id()));
    if (row.own || !own || row.sender_device_id == *own) return QString();
    const zb::bridge::SenderNames& names = sender_names(*state_, message_revision(), *own);
    if (!names.named) return QString();
    const std::string id = row.sender_device_id.to_string();
    const auto member = std::ranges::find(names.members, row.sender_device_id,
                                          &zb::store::MemberName::device_id);
    if (member != names.members.end()) {
      if (member->contact_title) return zb::bridge::to_interface_text(*member->contact_title);
      if (member->own_device_name) return zb::bridge::to_interface_text(*member->own_device_name);
    }
    return zb::bridge::to_interface_text(id.substr(0, kShortIdLength));
  });
}
