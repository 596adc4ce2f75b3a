#pragma once

#include <memory>
#include <utility>

#include "net/tcp_stream.hpp"

namespace zb::ice::net {

// Two connected in-memory TCP streams, `first` at `first_addr` and `second` at `second_addr`:
// what one writes the other reads, in order. Each direction holds up to 256 KiB that the reader
// has not taken; a writer waits for room. Ending one side's sending direction, or dropping the
// side, gives the other side an end of stream once it has read what came before; writing
// towards a dropped side fails with a not-connected error.
struct MemoryStreamPair {
  std::shared_ptr<TcpStream> first;
  std::shared_ptr<TcpStream> second;
};
MemoryStreamPair memory_stream_pair(const SocketAddr& first_addr, const SocketAddr& second_addr);

}  // namespace zb::ice::net
