/*
 * Carries datagrams over an Asio UDP socket. The two bind functions set up the socket and hand it
 * on with the address the system really gave it. Sends go through Asio, while reads wait for
 * readiness and then call recvmsg themselves, because they need the truncation flag and the packet
 * information. The closed flag ties the operations together: close sets it first, connects, sends
 * and reads check it, and failure turns the errors that follow a close into the one not-connected
 * error.
 */
#include "net/udp_conn.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "diagnostics.hpp"

namespace zb::ice::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Gives the error code as a value in the result tuple, so a failed operation does not throw.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

udp::endpoint to_udp_endpoint(const SocketAddr& address) {
  return {address.ip, address.port};
}

SocketAddr to_socket_addr(const udp::endpoint& endpoint) {
  return {endpoint.address(), endpoint.port()};
}

UdpConn::UdpConn(udp::socket socket, SocketAddr local)
    : socket_(std::move(socket)), local_(std::move(local)) {}

NetResult<std::shared_ptr<UdpConn>> UdpConn::bind(const asio::any_io_executor& executor,
                                                  const SocketAddr& local) {
  udp::socket socket(executor);
  const udp::endpoint endpoint = to_udp_endpoint(local);
  boost::system::error_code code;
  if (socket.open(endpoint.protocol(), code); code)
    return std::unexpected(NetError::from_system(code));
  if (endpoint.address().is_v6()) {
    // A socket bound on :: carries IPv6 only, as one bound on 0.0.0.0 carries IPv4 only.
    if (socket.set_option(asio::ip::v6_only(true), code); code) {
      return std::unexpected(NetError::from_system(code));
    }
  }
  if (socket.bind(endpoint, code); code) return std::unexpected(NetError::from_system(code));
  // Asked of the system rather than taken from `local`, whose port may be 0.
  const udp::endpoint bound = socket.local_endpoint(code);
  if (code) return std::unexpected(NetError::from_system(code));
  return std::make_shared<UdpConn>(std::move(socket), to_socket_addr(bound));
}

NetResult<std::shared_ptr<UdpConn>> UdpConn::bind_multicast(
    const asio::any_io_executor& executor, const SocketAddr& local, const asio::ip::address& group,
    const std::vector<Interface>& interfaces) {
  udp::socket socket(executor);
  const udp::endpoint endpoint = to_udp_endpoint(local);
  boost::system::error_code code;
  // Reads `code` when called, not when defined, so each step below stores its error there before
  // returning failed().
  const auto failed = [&code] { return std::unexpected(NetError::from_system(code)); };
  // Sets an integer option with the plain system call and, on failure, copies errno into `code` so
  // that failed() reports it like an Asio error.
  const auto set_flag = [&](int level, int name) {
    const int on = 1;
    if (::setsockopt(socket.native_handle(), level, name, &on, sizeof(on)) == 0) return true;
    code.assign(errno, boost::system::system_category());
    return false;
  };
  if (socket.open(endpoint.protocol(), code); code) return failed();
  // Both reuse options have to be set before bind, or an address and port already in use by
  // another socket would make it fail.
  if (socket.set_option(udp::socket::reuse_address(true), code); code) return failed();
  if (!set_flag(SOL_SOCKET, SO_REUSEPORT)) return failed();
  if (endpoint.address().is_v6()) {
    if (socket.set_option(asio::ip::v6_only(true), code); code) return failed();
    // Asks for the packet information that arrival_address reads from each datagram; sockets made
    // by the plain bind do not ask for it.
    if (!set_flag(IPPROTO_IPV6, IPV6_RECVPKTINFO)) return failed();
  } else if (!set_flag(IPPROTO_IP, IP_PKTINFO)) {
    return failed();
  }
  if (socket.bind(endpoint, code); code) return failed();
  if (socket.set_option(asio::ip::multicast::hops(255), code); code) return failed();
  if (socket.set_option(asio::ip::multicast::enable_loopback(true), code); code) return failed();

  std::vector<ArrivalInterface> arrivals;
  bool joined = false;
  for (const Interface& interface : interfaces) {
    // Takes the interface's first address of the group's family; it is both the join address for
    // IPv4 and the fallback answer of arrival_address.
    const auto entry = std::find_if(
        interface.addresses.begin(), interface.addresses.end(),
        [&](const InterfaceAddress& address) { return address.ip.is_v4() == group.is_v4(); });
    const unsigned index = ::if_nametoindex(interface.name.c_str());
    // Skipped without touching `code`, so an unsuitable interface does not count as a failed join
    // below.
    if (entry == interface.addresses.end() || index == 0) continue;
    boost::system::error_code join_code;
    if (group.is_v4()) {
      socket.set_option(asio::ip::multicast::join_group(group.to_v4(), entry->ip.to_v4()),
                        join_code);
    } else {
      socket.set_option(asio::ip::multicast::join_group(group.to_v6(), index), join_code);
    }
    if (join_code) {
      // Remembered but not returned yet: one interface refusing the group must not spoil the joins
      // on the others.
      code = join_code;
      log(LogLevel::Debug, "could not join {} on {}: {}", format_ip(group), interface.name,
          join_code.message());
      continue;
    }
    joined = true;
    arrivals.push_back({index, without_scope(entry->ip)});
  }
  // An unset `code` here means that no interface was suitable, and the system then picks one. If a
  // join was tried and failed, there is no such second attempt and its error is returned.
  if (!joined && !code) socket.set_option(asio::ip::multicast::join_group(group), code);
  if (!joined && code) return failed();
  // Also overwrites the error of a failed join that a later or earlier success has made
  // irrelevant.
  const udp::endpoint bound = socket.local_endpoint(code);
  if (code) return failed();
  auto conn = std::make_shared<UdpConn>(std::move(socket), to_socket_addr(bound));
  conn->arrival_interfaces_ = std::move(arrivals);
  return conn;
}

// Finds the local address a datagram arrived on, from the control data recvmsg filled in. IPv4 may
// name the address directly; otherwise the interface index is looked up in the table
// bind_multicast built.
std::optional<asio::ip::address> UdpConn::arrival_address(msghdr& message) const {
  // Stays 0 when there is no packet information. The table holds no index 0, so such a datagram
  // gives no address.
  unsigned index = 0;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
      // Zero where the system has no answering address of a fitting scope (the loopback's).
      if (info.ipi_spec_dst.s_addr != 0)
        return asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
      index = static_cast<unsigned>(info.ipi_ifindex);
    } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
      index = info.ipi6_ifindex;
    }
  }
  for (const ArrivalInterface& interface : arrival_interfaces_) {
    if (interface.index == index) return interface.ip;
  }
  return std::nullopt;
}

// Closing can make a running operation fail with various codes, so the flag is tested as well as
// the abort code. A cancelled operation is reported as a closed socket too.
NetError UdpConn::failure(const boost::system::error_code& code) const {
  if (closed_.load() || code == asio::error::operation_aborted) return socket_closed();
  return NetError::from_system(code);
}

asio::awaitable<NetResult<void>> UdpConn::connect(SocketAddr peer) {
  if (closed_.load()) co_return std::unexpected(socket_closed());
  boost::system::error_code code;
  // Connecting a UDP socket only records the peer in the system and exchanges no packets, so the
  // direct call has nothing to wait for.
  socket_.connect(to_udp_endpoint(peer), code);
  if (code) co_return std::unexpected(failure(code));
  remote_ = peer;
  co_return NetResult<void>();
}

asio::awaitable<NetResult<std::size_t>> UdpConn::recv(std::span<std::uint8_t> buffer) {
  auto received = co_await recv_from(buffer);
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return received->size;
}

asio::awaitable<NetResult<Received>> UdpConn::recv_from(std::span<std::uint8_t> buffer) {
  // Goes round again after a false wake-up or a dropped datagram, and checks for a close each
  // time.
  while (true) {
    if (closed_.load()) co_return std::unexpected(socket_closed());
    const auto [waited] = co_await socket_.async_wait(udp::socket::wait_read, kAwaitTuple);
    if (waited) co_return std::unexpected(failure(waited));

    sockaddr_storage source{};
    iovec vector{buffer.data(), buffer.size()};
    // Sized for the IPv6 structure, the larger of the two, and aligned because the CMSG macros
    // read cmsghdr structures in place. It is set up anew on each pass, since recvmsg overwrites
    // the lengths in `message`.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // With MSG_TRUNC the call gives the datagram's whole length, for the log line.
    const ssize_t length = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (length < 0) {
      // Readiness is only a hint: another reader may have taken the datagram first. MSG_DONTWAIT
      // then gives EAGAIN instead of blocking the thread, and the loop waits again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::unexpected(
          failure(boost::system::error_code(errno, boost::system::system_category())));
    }
    udp::endpoint from;
    std::memcpy(from.data(), &source, std::min<std::size_t>(message.msg_namelen, from.capacity()));
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      oversized_dropped_.fetch_add(1);
      count_dropped_datagram();
      log(LogLevel::Debug,
          "dropped a datagram of {} bytes from {} to {}: longer than the {}-byte buffer", length,
          format_socket_addr(to_socket_addr(from)), format_socket_addr(local_), buffer.size());
      continue;
    }
    // A length of 0 is a valid empty datagram, not an end of stream.
    co_return Received{static_cast<std::size_t>(length), to_socket_addr(from),
                       arrival_address(message)};
  }
}

asio::awaitable<NetResult<std::size_t>> UdpConn::send(std::span<const std::uint8_t> bytes) {
  if (closed_.load()) co_return std::unexpected(socket_closed());
  const auto [code, sent] = co_await socket_.async_send(asio::buffer(bytes), kAwaitTuple);
  if (code) co_return std::unexpected(failure(code));
  co_return sent;
}

asio::awaitable<NetResult<std::size_t>> UdpConn::send_to(std::span<const std::uint8_t> bytes,
                                                         SocketAddr destination) {
  if (closed_.load()) co_return std::unexpected(socket_closed());
  const auto [code, sent] = co_await socket_.async_send_to(
      asio::buffer(bytes), to_udp_endpoint(destination), kAwaitTuple);
  if (code) co_return std::unexpected(failure(code));
  co_return sent;
}

NetResult<SocketAddr> UdpConn::local_addr() const {
  return local_;
}

std::optional<SocketAddr> UdpConn::remote_addr() const {
  return remote_;
}

asio::awaitable<NetResult<void>> UdpConn::close() {
  // Only the first call closes the socket; later ones succeed without doing anything. The flag is
  // set before the socket closes, so operations ended by the close already see it in failure.
  if (closed_.exchange(true)) co_return NetResult<void>();
  boost::system::error_code code;
  socket_.close(code);
  if (code) co_return std::unexpected(NetError::from_system(code));
  co_return NetResult<void>();
}

}  // namespace zb::ice::net
