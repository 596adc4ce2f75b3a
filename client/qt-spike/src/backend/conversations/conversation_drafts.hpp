#pragma once

// The interface's side of the drafts: which drafts are taken, and what a conversation's draft
// reads as.

#include <optional>
#include <string>
#include <string_view>

#include "backend/conversations/draft_writer.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

inline constexpr std::size_t kMaxDraftBytes = 65536;
inline constexpr std::string_view kDraftNotQueued = "Не удалось поставить черновик на сохранение";
inline constexpr std::string_view kNoDraft = "{}";
inline constexpr std::string_view kUnreadableDraft = "null";

enum class DraftSave {
  queued,
  invalid,  // not a conversation id, too long or not JSON: refused without a word
  refused,  // no writer, too many pending or the writer ended: kDraftNotQueued
};

// A draft is any JSON value of at most 64 KiB for a conversation id in any UUID spelling.
DraftSave save_conversation_draft(DraftWriter* writer, std::string_view id,
                                  std::string_view value);

// The pending draft first, then the stored one; kNoDraft when there is none or `id` is no
// conversation id, kUnreadableDraft without a database or when the read fails.
std::string load_conversation_draft(const DraftWriter* writer,
                                    const std::optional<store::LocalStore>& store,
                                    std::string_view id);

}  // namespace zb::backend
