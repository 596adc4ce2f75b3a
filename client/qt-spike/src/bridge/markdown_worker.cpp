/*
 * Renders message rows to Markdown on a detached thread and posts the finished map to ChatBackend.
 * The rows are moved into the thread, which works on its own list; `generation` is not read here
 * and only travels back beside the result. Two process-wide atomic counters keep totals for the
 * testing accessors.
 */
#include "bridge/markdown_worker.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include "backend/logs/backend_log.hpp"
#include "backend/messages/markdown_cache.hpp"
#include "bridge/chat_backend.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {
namespace {

std::atomic<std::uint64_t> started_workers{0};
std::atomic<std::uint64_t> rendered_rows{0};

}  // namespace

void start_markdown_cache_worker(QtThreadHandle handle, std::vector<wire::LocalMessage> rows,
                                 std::uint64_t generation) {
  // Read before `rows` is moved into the closure, because the total is added only after the thread
  // has started.
  const std::size_t count = rows.size();
  net::start_detached_thread([handle = std::move(handle), rows = std::move(rows),
                              generation]() mutable {
    // On the heap: the map of up to 10,000 renderings moves into the posted call by pointer.
    std::unique_ptr<backend::MarkdownCache> cache;
    try {
      cache = std::make_unique<backend::MarkdownCache>(backend::render_markdown_cache(rows));
    } catch (const std::exception& fault) {
      backend::log_panic(std::source_location::current(), fault.what());
    }
    rows.clear();
    queue_result(handle, [generation, cache = std::move(cache)](ChatBackend& object) mutable {
      // A null `cache` means that rendering threw; the empty optional still tells the object that
      // this generation has ended.
      object.apply_markdown_cache(
          generation, cache ? std::optional(std::move(*cache)) : std::nullopt);
    });
    handle.reset();
  });
  // Not reached when the thread start throws, so a refused start counts nothing, while a rendering
  // that later fails is counted.
  ++started_workers;
  rendered_rows += count;
}

namespace testing {
std::uint64_t markdown_workers_started() { return started_workers.load(); }
std::uint64_t markdown_rows_rendered() { return rendered_rows.load(); }
}  // namespace testing

}  // namespace zb::bridge
