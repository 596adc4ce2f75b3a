/*
 * Makes the agent's random .local name and turns its multicast DNS settings into an open
 * connection, reporting failures as IceError values.
 */
#include "mdns/mdns.hpp"

#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "zb/base/uuid.hpp"

namespace zb::ice {

std::string generate_mdns_host_name(RandomSource& random) {
  return Uuid::random(random).to_string() + ".local";
}

boost::asio::awaitable<IceResult<std::shared_ptr<MdnsConn>>> create_mdns_conn(
    MdnsMode mode, const std::string& host_name, const std::string& dest_addr, net::Net& net,
    const MonotonicClock& clock) {
  // Disabled is a success that holds a null pointer, so callers must test the pointer as well as
  // the result.
  if (mode == MdnsMode::Disabled) co_return std::shared_ptr<MdnsConn>();
  mdns::MdnsConnSettings settings;
  if (mode == MdnsMode::QueryAndGather) settings.local_names.push_back(host_name);
  // Only the clock's address is stored, and queries use it later, so the clock must outlive the
  // connection.
  settings.clock = &clock;
  const auto address = parse_socket_addr(dest_addr.empty() ? "0.0.0.0:5353" : dest_addr);
  if (!address) co_return std::unexpected(IceError(address.error()));
  log(LogLevel::Info, "mDNS is using {} as dest_addr", format_socket_addr(*address));
  auto conn = co_await mdns::open_mdns_conn(net, *address, std::move(settings));
  if (!conn) co_return std::unexpected(IceError(MdnsError{std::move(conn.error())}));
  co_return std::move(*conn);
}

}  // namespace zb::ice
