#include "backend/messages/message_text.hpp"

#include "zb/store/message_preview.hpp"

namespace zb::backend {

std::string message_text(const wire::LocalMessage& row) {
  // The fold puts an edit's whole text into the body.
  if (row.edited) return row.body;
  // A row that no key opened carries a label as its body and the ciphertext as its content;
  // every label is shorter than a preview, so only a content that is that very label makes
  // the same preview, and its display text is then the label again.
  constexpr std::string_view kPlaintext = "pending";
  if (store::message_preview_text(kPlaintext, row.content_kind, row.raw_body, true, row.own) !=
      row.body) {
    return row.body;
  }
  return store::message_display_text(kPlaintext, row.content_kind, row.raw_body, true, row.own);
}

}  // namespace zb::backend
