#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/wire/wire.hpp"

namespace zb::store {
namespace {

using wire::LocalMessage;

// What an edit or delete row asks for, read from its body; absent when the body is malformed.
struct EditRequest {
  Uuid target;
  std::optional<std::string> text;  // an edit's "text" member when it is a string
};

std::optional<EditRequest> read_edit_request(const LocalMessage& row) {
  auto document = wire::parse_value(std::string_view(
      reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()));
  if (!document) return std::nullopt;
  const wire::Value* target = document->find("target");
  const auto* target_text = target != nullptr ? target->get_if<std::string>() : nullptr;
  if (target_text == nullptr) return std::nullopt;
  auto target_id = Uuid::parse(*target_text);
  if (!target_id) return std::nullopt;
  EditRequest request{*target_id, std::nullopt};
  const wire::Value* text = document->find("text");
  if (const auto* value = text != nullptr ? text->get_if<std::string>() : nullptr) {
    request.text = *value;
  }
  return request;
}

// Applies an edit to its target; a missing, blank or too long text leaves the target as it is.
void apply_edit(const LocalMessage& edit, const EditRequest& request, LocalMessage& target) {
  if (!request.text) return;
  const std::string_view text = trim_unicode_whitespace(*request.text);
  if (text.empty() || text.size() > kMaxEditTextBytes) return;
  target.body = std::string(text);
  target.edited = true;
  target.edited_at_ms = edit.created_at_ms;
  if (edit.pending) target.pending = true;
}

}  // namespace

std::vector<LocalMessage> fold_message_edits(std::vector<LocalMessage> rows) {
  // Kept rows in order; a deleted one becomes empty. Ids are unique in a merged page, so each
  // id maps to its one kept row.
  std::vector<std::optional<LocalMessage>> kept;
  std::map<Uuid, std::size_t> position;
  for (LocalMessage& row : rows) {
    const bool is_edit = row.content_kind == "edit";
    if (!is_edit && row.content_kind != "delete") {
      position.emplace(row.client_event_id, kept.size());
      kept.emplace_back(std::move(row));
      continue;
    }
    const auto request = read_edit_request(row);
    if (!request) continue;
    const auto found = position.find(request->target);
    if (found == position.end()) continue;
    LocalMessage& target = *kept[found->second];
    if (target.sender_device_id != row.sender_device_id) continue;
    if (is_edit) {
      apply_edit(row, *request, target);
    } else {
      kept[found->second].reset();
      position.erase(found);
    }
  }
  std::vector<LocalMessage> folded;
  folded.reserve(kept.size());
  for (auto& row : kept) {
    if (row) folded.push_back(std::move(*row));
  }
  return folded;
}

void order_message_page(std::vector<LocalMessage>& rows) {
  // Display times: sequenced rows in server order take the running maximum of creation times.
  std::vector<std::int64_t> display(rows.size());
  std::vector<std::size_t> sequenced;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    display[i] = rows[i].created_at_ms;
    if (rows[i].server_sequence) sequenced.push_back(i);
  }
  std::sort(sequenced.begin(), sequenced.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(*rows[a].server_sequence, rows[a].client_event_id) <
           std::tie(*rows[b].server_sequence, rows[b].client_event_id);
  });
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (const std::size_t i : sequenced) {
    latest = std::max(latest, rows[i].created_at_ms);
    display[i] = latest;
  }

  const auto key = [&](std::size_t i) {
    const LocalMessage& row = rows[i];
    return std::make_tuple(display[i], !row.server_sequence.has_value(),
                           row.server_sequence.value_or(0), row.client_event_id);
  };
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<LocalMessage> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace zb::store
