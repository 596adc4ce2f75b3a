#pragma once

// The agent's multicast DNS host name, and the making of its multicast DNS connection from the
// agent's mode, name and destination text.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"
#include "net/net.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

// A random version-4 UUID in lower-case 8-4-4-4-12 form followed by ".local": 42 characters.
std::string generate_mdns_host_name(RandomSource& random);

// None when `mode` is disabled (nothing else is looked at). Otherwise the connection opened
// through `net` on `dest_addr` ("0.0.0.0:5353" when empty; an IP literal with a port, IPv6 in
// brackets): answering for no name in query-only mode and for exactly `host_name` in
// query-and-gather mode, repeating questions every second on `clock`. ParseIp for a
// destination that is no such address, Mdns when the connection cannot be opened.
boost::asio::awaitable<IceResult<std::shared_ptr<MdnsConn>>> create_mdns_conn(
    MdnsMode mode, const std::string& host_name, const std::string& dest_addr, net::Net& net,
    const MonotonicClock& clock);

}  // namespace zb::ice
