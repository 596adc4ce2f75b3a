#pragma once

// The pass step that encrypts and uploads queued voice notes and attachments, as a seam: the
// loop calls it through this interface; PendingUploads runs the pending-upload pass of delivery.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "zb/base/error.hpp"
#include "zb/delivery/pending_uploads.hpp"
#include "zb/net/api_client.hpp"

namespace zb::sync {

class UploadPass {
 public:
  virtual ~UploadPass() = default;
  // The number of queued uploads moved into the outbox, at most `limit`.
  virtual boost::asio::awaitable<Result<std::uint64_t>> process(const net::ApiClient& client,
                                                                std::int64_t now_ms,
                                                                std::uint32_t limit) = 0;
};

// The store's pending uploads, sealed, uploaded and handed to the outbox by delivery's pass.
class PendingUploads final : public UploadPass {
 public:
  explicit PendingUploads(delivery::PendingUploadOptions options = {}) : options_(options) {}
  boost::asio::awaitable<Result<std::uint64_t>> process(const net::ApiClient& client,
                                                        std::int64_t now_ms,
                                                        std::uint32_t limit) override;

 private:
  delivery::PendingUploadOptions options_;
};

}  // namespace zb::sync
