/*
 * Checks a draft before it goes to the writer and reads one back, from the pending map first and
 * the database second. Both directions use the identifier exactly as given, so a draft saved under
 * one spelling of a UUID is not found under another.
 */
#include "backend/conversations/conversation_drafts.hpp"

#include "zb/base/uuid.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/wire/json_reader.hpp"

namespace zb::backend {
namespace {

bool is_json(std::string_view text) {
  wire::JsonReader reader(text);
  return reader.skip_value() && reader.finish();
}

}  // namespace

DraftSave save_conversation_draft(DraftWriter* writer, std::string_view id,
                                  std::string_view value) {
  if (!Uuid::parse(id) || value.size() > kMaxDraftBytes || !is_json(value)) {
    return DraftSave::invalid;
  }
  if (writer == nullptr) return DraftSave::refused;
  return writer->queue_draft_write(std::string(id), std::string(value)) ? DraftSave::queued
                                                                         : DraftSave::refused;
}

std::string load_conversation_draft(const DraftWriter* writer,
                                    const std::optional<store::LocalStore>& store,
                                    std::string_view id) {
  if (!Uuid::parse(id)) return std::string(kNoDraft);
  if (writer != nullptr) {
    // The writer drops a pending draft only after its write succeeded, so asking here before the
    // store leaves no gap in which an accepted draft is in neither place.
    if (auto pending = writer->pending_draft_value(id)) return std::move(*pending);
  }
  if (!store) return std::string(kUnreadableDraft);
  auto stored = store::get_client_metadata(*store, draft_key(id));
  if (!stored) return std::string(kUnreadableDraft);
  return stored->value_or(std::string(kNoDraft));
}

}  // namespace zb::backend
