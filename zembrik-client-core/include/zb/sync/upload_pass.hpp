#pragma once

// The pass step that encrypts and uploads queued voice notes and attachments, as a seam: the
// loop calls it through this interface, and the pending-upload pass of delivery is wired in
// behind it. NoPendingUploads stands in until then; it processes nothing.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "zb/base/error.hpp"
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

class NoPendingUploads final : public UploadPass {
 public:
  boost::asio::awaitable<Result<std::uint64_t>> process(const net::ApiClient&, std::int64_t,
                                                        std::uint32_t) override {
    co_return 0;
  }
};

}  // namespace zb::sync
