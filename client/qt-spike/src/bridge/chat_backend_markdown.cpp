// ChatBackend's Markdown cache: the rendering of the held rows that have none yet, started
// after a reload on a worker of its own, one at a time, and added only while its reload is the
// latest.

#include <exception>
#include <utility>

#include "backend/logs/backend_log.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/markdown_worker.hpp"

void ChatBackend::refresh_markdown_cache() {
  zb::bridge::ChatBackendState& state = *state_;
  // Each sync pass reloads, as often as every 25 ms while pages wait: one rendering at a time,
  // of the "text" rows without an entry only, and none when every one has its entry.
  if (state.markdown_worker_running) return;
  try {
    auto missing = zb::backend::rows_missing_markdown(state.markdown_cache, state.message_rows);
    if (missing.empty()) return;
    zb::bridge::start_markdown_cache_worker(qt_thread(), std::move(missing),
                                            state.markdown_generation);
    state.markdown_worker_running = true;
  } catch (const std::exception&) {
    // No thread or no memory for the rows' copy: the rows keep their plain fallback until a
    // later reload starts a rendering.
    zb::backend::write_log_line("markdown rendering thread could not start");
  }
}

void ChatBackend::apply_markdown_cache(std::uint64_t generation,
                                       std::optional<zb::backend::MarkdownCache> cache) {
  zb::bridge::ChatBackendState& state = *state_;
  state.markdown_worker_running = false;
  // A failed rendering waits for the next reload rather than failing again at once.
  if (!cache) return;
  if (generation == state.markdown_generation) {
    // Rendered from the rows held now: each entry joins those of the rows rendered before.
    for (auto& [id, entry] : *cache) state.markdown_cache.insert_or_assign(id, std::move(entry));
    setMessage_revision(zb::bridge::next_wrapping_revision(message_revision()));
    return;
  }
  // Reloads came meanwhile: the latest one's rows are rendered now.
  refresh_markdown_cache();
}
