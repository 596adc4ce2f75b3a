// Host candidates: one UDP candidate per usable local address, on a socket of its own or on the
// shared mux's one connection.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_gather.hpp"
#include "agent/agent_registration.hpp"
#include "candidate/candidate.hpp"
#include "diagnostics.hpp"
#include "util/local_addresses.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUdp = "udp";

// A mapper of another candidate type counts as no mapper here, so host addresses then stay as they
// are.
bool host_mapper(const std::shared_ptr<const NatIpMapper>& mapper) {
  return mapper && mapper->candidate_type == CandidateType::Host;
}

HostCandidateParams host_params(std::string address, std::uint16_t port,
                                std::shared_ptr<net::PacketConn> conn) {
  HostCandidateParams params;
  params.base.network_text = std::string(kUdp);
  params.base.address = std::move(address);
  params.base.port = port;
  params.base.component = 1;
  params.base.conn = std::move(conn);
  return params;
}

asio::awaitable<IpAddressSet> usable_addresses(const HostGatherInputs& inputs,
                                               const std::vector<NetworkType>& network_types) {
  // Default-constructed filters stand in for the ones not given. As both operands of the choice
  // below are const lvalues, the reference binds to one of them without copying a filter.
  static const net::InterfaceFilter kEveryInterface;
  static const net::IpFilter kEveryIp;
  const auto& interface_filter =
      inputs.interface_filter ? *inputs.interface_filter : kEveryInterface;
  const auto& ip_filter = inputs.ip_filter ? *inputs.ip_filter : kEveryIp;
  co_return co_await local_interface_addresses(*inputs.network, interface_filter, ip_filter,
                                               network_types, inputs.include_loopback);
}

// One address of the port-range path: every failure is logged and costs only this address.
asio::awaitable<void> gather_on_address(const HostGatherInputs& inputs, const UdpEphemeral& range,
                                        const boost::asio::ip::address& local,
                                        const GatherStop& stop) {
  const IceAgentState& state = *inputs.state;
  // In this mode the candidate announces the mDNS name instead of an IP, so the external mapping
  // is not even looked up.
  const bool gather_name = inputs.mdns_mode == MdnsMode::QueryAndGather;
  boost::asio::ip::address mapped = local;
  if (!gather_name && host_mapper(inputs.ext_ip_mapper)) {
    if (auto external = map_to_external_ip(*inputs.ext_ip_mapper, local)) {
      mapped = *external;
    } else {
      // `mapped` keeps the local address here, so the candidate is still made with it. The mux
      // path differs: there an address without an external one is dropped.
      log(LogLevel::Warn, "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}",
          role_name(state), format_ip(local));
    }
  }
  std::string address = gather_name ? inputs.mdns_name : format_ip(mapped);

  // Always bound on the local address: the external one belongs to the NAT in front.
  auto bound = co_await unless_stopped(
      stop, bind_udp_in_port_range(*inputs.network, range.port_max, range.port_min, {local, 0},
                                   *state.context.random));
  // `bound` has two layers: an empty optional means gathering was stopped, which is not logged,
  // while a filled one holds either the connection or the bind error.
  if (!bound) co_return;
  auto& conn = *bound;
  if (!conn) {
    log(LogLevel::Warn, "[{}]: could not listen {} {}: {}", role_name(state), kUdp,
        format_ip(local), conn.error().message());
    co_return;
  }
  // The bind was asked for port 0 within the range, so the port the candidate must announce is
  // known only by reading it back from the socket.
  const auto local_addr = (*conn)->local_addr();
  if (!local_addr) {
    log(LogLevel::Warn, "[{}]: could not get local addr: {}", role_name(state),
        local_addr.error().cause());
    (void)co_await (*conn)->close();
    co_return;
  }
  const std::uint16_t port = local_addr->port;
  // The connection is passed as a shared copy, so `conn` is still usable in the failure branches
  // below, which must close the socket themselves.
  auto candidate =
      new_host_candidate(host_params(std::move(address), port, *conn), state.context);
  if (!candidate) {
    log(LogLevel::Warn, "[{}]: Failed to create host candidate: {} {} {}: {}", role_name(state),
        kUdp, format_ip(mapped), port, candidate.error().message());
    (void)co_await (*conn)->close();
    co_return;
  }
  // The candidate was built from a name, so it has to be told separately which IP its socket is
  // bound to. This comes before filing, so that the candidate is complete when it is registered.
  if (gather_name) {
    if (auto resolved = (*candidate)->set_resolved_ip(local); !resolved) {
      log(LogLevel::Warn, "[{}]: Failed to create host candidate: {} {} {}: {}", role_name(state),
          kUdp, format_ip(mapped), port, resolved.error().variant_name());
      (void)co_await (*conn)->close();
      co_return;
    }
  }
  // From here on the candidate holds the socket, and this coroutine no longer closes it.
  co_await file_gathered_candidate(inputs.state, std::move(*candidate));
}

asio::awaitable<void> gather_ephemeral(const HostGatherInputs& inputs, const UdpEphemeral& range,
                                       const GatherStop& stop) {
  const auto addresses = co_await usable_addresses(inputs, inputs.network_types);
  // One address after the other: the next is bound once the previous one is registered.
  for (const auto& local : addresses) {
    // A stop skips the remaining addresses; candidates registered before it stay.
    if (stop.is_closed()) co_return;
    co_await gather_on_address(inputs, range, local, stop);
  }
}

// The addresses the mux's candidates announce: each local address, or its external address
// under a host mapper (an address without one is left out).
std::vector<boost::asio::ip::address> muxed_addresses(const HostGatherInputs& inputs,
                                                      const IpAddressSet& locals) {
  std::vector<boost::asio::ip::address> addresses;
  // The result follows the order of `locals`. Two local addresses that map to the same external
  // one yield two equal entries.
  for (const auto& local : locals) {
    if (!host_mapper(inputs.ext_ip_mapper)) {
      addresses.push_back(local);
      continue;
    }
    if (auto external = map_to_external_ip(*inputs.ext_ip_mapper, local)) {
      addresses.push_back(*external);
    } else {
      log(LogLevel::Warn, "1:1 NAT mapping is enabled but not external IP is found for {}: {}",
          format_ip(local), external.error().message());
    }
  }
  return addresses;
}

asio::awaitable<IceResult<void>> gather_muxed(const HostGatherInputs& inputs, UdpMux& mux,
                                              const GatherStop& stop) {
  std::vector<NetworkType> udp_types;
  for (const NetworkType type : inputs.network_types) {
    // The mux path asks for addresses of the two UDP types only, while the port-range path hands
    // on the configured types unchanged.
    if (type == NetworkType::Udp4 || type == NetworkType::Udp6) udp_types.push_back(type);
  }
  const auto locals = co_await usable_addresses(inputs, udp_types);
  const auto addresses = muxed_addresses(inputs, locals);
  // This covers both no usable local address and a host mapper that knows none of them. The mux is
  // not asked for a connection in either case.
  if (addresses.empty()) co_return std::unexpected(IceError(IceErrorCode::ErrCandidateIpNotFound));

  // The ufrag is copied inside its own block so that the credentials lock is released before the
  // mux is awaited, which may take until gathering is stopped.
  std::string ufrag;
  {
    auto& credentials = inputs.state->ufrag_pwd;
    const auto guard = co_await credentials.lock.acquire();
    ufrag = credentials.value.local_ufrag;
  }
  auto got = co_await unless_stopped(stop, mux.get_conn(ufrag));
  // A stop is reported as success without candidates, so the caller logs no error for it.
  if (!got) co_return IceResult<void>{};
  if (!*got) co_return std::unexpected(IceError(UtilError{std::move(got->error())}));
  // The candidates made below share this one connection and its port and differ only in their
  // address. With three addresses and port 5000, three candidates announce port 5000.
  const std::shared_ptr<net::PacketConn> conn = std::move(**got);
  const auto local_addr = conn->local_addr();
  if (!local_addr) co_return std::unexpected(IceError(UtilError{local_addr.error()}));

  for (const auto& address : addresses) {
    if (stop.is_closed()) break;
    auto candidate =
        new_host_candidate(host_params(format_ip(address), local_addr->port, conn),
                           inputs.state->context);
    // The first failure ends the whole loop, unlike in the port-range path, but candidates added
    // before it remain with the agent.
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    if (auto filed = co_await add_local_candidate(inputs.state, std::move(*candidate)); !filed) {
      co_return std::unexpected(std::move(filed.error()));
    }
  }
  co_return IceResult<void>{};
}

}  // namespace

// Chooses the path by the form of the UDP network. `inputs` and `stop` are taken by value because
// the helper coroutines hold references to them across their suspensions; this frame keeps both
// alive until the helpers are done.
asio::awaitable<void> gather_candidates_local(HostGatherInputs inputs, GatherStop stop) {
  if (const auto* muxed = std::get_if<UdpMuxed>(&inputs.udp_network.form)) {
    // Preset to an error so that a missing mux reaches the same log call as a failed gathering.
    IceResult<void> gathered = std::unexpected(IceError::other("the UDP network has no mux"));
    if (muxed->mux) gathered = co_await gather_muxed(inputs, *muxed->mux, stop);
    if (!gathered) {
      log(LogLevel::Error, "Failed to gather local candidates using UDP mux: {}",
          gathered.error().message());
    }
    co_return;
  }
  // This relies on the form being `UdpEphemeral` whenever it is not `UdpMuxed`; std::get throws
  // for anything else.
  co_await gather_ephemeral(inputs, std::get<UdpEphemeral>(inputs.udp_network.form), stop);
}

}  // namespace zb::ice
