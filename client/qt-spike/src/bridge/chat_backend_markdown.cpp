// ChatBackend's Markdown cache: the rendering of the held rows, started after a reload on a
// worker of its own, one at a time, and installed only while its reload is the latest.

#include <exception>
#include <utility>

#include "backend/backend_log.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/markdown_worker.hpp"

void ChatBackend::refresh_markdown_cache() {
  zb::bridge::ChatBackendState& state = *state_;
  // Each sync pass reloads, as often as every 25 ms while pages wait: one rendering of up to
  // 10,000 rows at a time, and none when every "text" row has its entry.
  if (state.markdown_worker_running ||
      !zb::backend::markdown_cache_misses(state.markdown_cache, state.message_rows)) {
    return;
  }
  try {
    zb::bridge::start_markdown_cache_worker(qt_thread(), state.message_rows,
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
    state.markdown_cache = std::move(*cache);
    setMessage_revision(zb::bridge::next_wrapping_revision(message_revision()));
    return;
  }
  // Reloads came meanwhile: the latest one's rows are rendered now.
  refresh_markdown_cache();
}
