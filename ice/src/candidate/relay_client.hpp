#pragma once

#include <boost/asio/awaitable.hpp>

#include "zb/base/error.hpp"

namespace zb::ice {

// What a relay candidate needs of the TURN client that allocated its relayed address: the
// candidate owns a share of it and closes it after its relay connection.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // Releases the allocation and stops the client.
  virtual boost::asio::awaitable<Status> close() = 0;
};

}  // namespace zb::ice
