#pragma once

// What the agent holds of its multicast DNS connection (RFC 6762): the mode it runs in and the
// connection's close.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "zb/base/error.hpp"

namespace zb::ice {

enum class MdnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

class MdnsConn {
 public:
  virtual ~MdnsConn() = default;
  // Stops the connection's background task and ends once it has ended; a connection closed
  // before fails.
  virtual boost::asio::awaitable<Status> close() = 0;
};

}  // namespace zb::ice
