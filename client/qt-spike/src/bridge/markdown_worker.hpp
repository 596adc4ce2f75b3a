#pragma once

// The background rendering of the held rows' Markdown: a detached thread that renders its own
// copy of the rows and hands the map to ChatBackend through the post guard.

#include <cstdint>
#include <vector>

#include "bridge/post_guard.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::bridge {

// Renders every "text" row of `rows` (the rows that miss an entry) and posts
// apply_markdown_cache with `generation` and the map of their entries; a rendering that fails with
// a fault is logged and posts no map. A refused post drops the result. A refused thread throws
// std::system_error here.
void start_markdown_cache_worker(QtThreadHandle handle, std::vector<wire::LocalMessage> rows,
                                 std::uint64_t generation);

namespace testing {
// How many renderings this process has started, and how many rows they rendered.
std::uint64_t markdown_workers_started();
std::uint64_t markdown_rows_rendered();
}  // namespace testing

}  // namespace zb::bridge
