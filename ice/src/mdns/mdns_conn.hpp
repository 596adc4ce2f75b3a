#pragma once

// The agent's multicast DNS connection (RFC 6762): one UDP socket joined to the mDNS group that
// answers other hosts' questions for its local names and resolves names for the agent.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ice_error.hpp"
#include "net/net.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"

namespace zb::ice {

enum class MdnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

// What a query found: the address the answer gives for the name, and who answered.
struct MdnsAnswer {
  boost::asio::ip::address ip;
  SocketAddr from;
};

class MdnsConn {
 public:
  virtual ~MdnsConn() = default;
  // Asks for the address of `name`, repeating the question at the query interval until an
  // answer comes; fails with Mdns once `caller_closed` reports closed or the connection closes.
  virtual boost::asio::awaitable<IceResult<MdnsAnswer>> query(std::string name,
                                                              CloseSubscriber caller_closed) = 0;
  // Stops the connection's background task and ends once it has ended; a connection closed
  // before fails.
  virtual boost::asio::awaitable<Status> close() = 0;
};

namespace mdns {

inline const boost::asio::ip::address kGroupV4 = boost::asio::ip::make_address("224.0.0.251");
inline const boost::asio::ip::address kGroupV6 = boost::asio::ip::make_address("ff02::fb");

struct MdnsConnSettings {
  // The names it answers for; compared without regard to ASCII case.
  std::vector<std::string> local_names;
  // Between two sendings of a question; zero means one second.
  std::chrono::nanoseconds query_interval{0};
  // Times the query interval; must outlive the connection.
  const MonotonicClock* clock = &SteadyClock::instance();
};

// Opens the connection on `address` through `net` and starts its background task on the
// caller's executor. Questions go to the group on the port of `address`, so that connections
// opened on another port than 5353 find each other.
boost::asio::awaitable<Result<std::shared_ptr<MdnsConn>>> open_mdns_conn(net::Net& net,
                                                                         SocketAddr address,
                                                                         MdnsConnSettings settings);

}  // namespace mdns

}  // namespace zb::ice
