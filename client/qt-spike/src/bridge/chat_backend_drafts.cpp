// ChatBackend's drafts: saving hands the draft to the writer thread, loading reads the pending
// draft before the stored one.

#include "backend/conversations/conversation_drafts.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"

// Drafts go through the draft writer, which may be absent: loading and saving pass it on as a
// possibly null pointer, and draft_save_failed then reports false.
QString ChatBackend::load_conversation_draft(const QString& id) const {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("load_conversation_draft"), [&] {
    return zb::bridge::to_interface_text(zb::backend::load_conversation_draft(
        state_->draft_writer.get(), state_->store, zb::bridge::to_backend_text(id)));
  });
}

bool ChatBackend::draft_save_failed() const {
  return state_->draft_writer && state_->draft_writer->save_failed();
}

// True means the draft was queued, not that it is already stored; a write that fails later is
// reported through draft_save_failed.
bool ChatBackend::save_conversation_draft(const QString& id, const QString& value) {
  return zb::bridge::run_guarded(ZB_BACKEND_ENTRY("save_conversation_draft"), [&] {
    using zb::backend::DraftSave;
    const DraftSave saved = zb::backend::save_conversation_draft(
        state_->draft_writer.get(), zb::bridge::to_backend_text(id),
        zb::bridge::to_backend_text(value));
    if (saved == DraftSave::refused) {
      setStatus(zb::bridge::to_interface_text(zb::backend::kDraftNotQueued));
    }
    // Every result but `queued` returns false, though only `refused` also sets a status.
    return saved == DraftSave::queued;
  });
}
