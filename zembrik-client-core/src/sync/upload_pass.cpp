/*
 * Runs the upload step of a sync pass, handling pending uploads up to the caller's limit with the
 * object's own options and returning their count or the error.
 */
#include "zb/sync/upload_pass.hpp"

namespace zb::sync {

boost::asio::awaitable<Result<std::uint64_t>> PendingUploads::process(const net::ApiClient& client,
                                                                      std::int64_t now_ms,
                                                                      std::uint32_t limit) {
  auto finished = co_await delivery::process_pending_uploads(client, now_ms, limit, options_);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return *finished;
}

}  // namespace zb::sync
