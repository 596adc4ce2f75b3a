#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/async/wake_list.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

// The virtual network ("vnet"): the networking layer's test double. Hosts with named interfaces
// share one simulated network; each host is a Net handle of its own, so two agents on two hosts
// gather, bind, resolve and send exactly as over real sockets, deterministically. Datagram rules
// (drop, delay, loss, blocked pairs) are set per test; delays run on the given monotonic clock,
// so a test on a virtual clock is exact. Small by design: lookups are linear scans.
namespace zb::ice::net {

class VirtualHost;
class VirtualUdpConn;
class VirtualTcpListener;

// A rule on the datagrams between two addresses. An empty side matches every address.
struct VnetRule {
  enum class Effect : std::uint8_t { Drop, Delay, Loss };

  std::optional<boost::asio::ip::address> from;
  std::optional<boost::asio::ip::address> to;
  bool both_directions = false;  // also matches datagrams from `to` to `from`
  Effect effect = Effect::Drop;
  std::chrono::nanoseconds delay{0};
  double loss = 0;  // the share of datagrams lost, 0 to 1

  static VnetRule drop_all();
  // Drops what `from` sends to `to`, and nothing the other way.
  static VnetRule drop(boost::asio::ip::address from, boost::asio::ip::address to);
  // The two addresses cannot reach each other either way.
  static VnetRule block_pair(boost::asio::ip::address a, boost::asio::ip::address b);
  static VnetRule delay_all(std::chrono::nanoseconds delay);
  static VnetRule loss_all(double share);

  bool matches(const boost::asio::ip::address& source,
               const boost::asio::ip::address& destination) const;
};

class VirtualNetwork : public std::enable_shared_from_this<VirtualNetwork> {
 public:
  using RuleId = std::uint64_t;

  // `clock` times the delays and `random` draws the losses; both must outlive the network and
  // every task that sends on it.
  static std::shared_ptr<VirtualNetwork> create(const MonotonicClock& clock, RandomSource& random);

  // A new host with these interfaces; its addresses must not be another host's.
  std::shared_ptr<VirtualHost> add_host(std::vector<Interface> interfaces);

  // The resolver table: what `name` resolves to on every host, in this order.
  void add_name(std::string name, std::vector<boost::asio::ip::address> addresses);

  RuleId add_rule(VnetRule rule);
  void remove_rule(RuleId id);

  VirtualNetwork(const MonotonicClock& clock, RandomSource& random)
      : clock_(clock), random_(random) {}

 private:
  friend class VirtualHost;
  friend class VirtualUdpConn;

  struct Binding {
    const VirtualHost* host;
    SocketAddr local;
    const VirtualUdpConn* self;
    std::weak_ptr<VirtualUdpConn> conn;
  };
  struct Membership {
    boost::asio::ip::address group;
    std::uint16_t port;
    const VirtualUdpConn* self;
    std::weak_ptr<VirtualUdpConn> conn;
  };
  struct Listening {
    const VirtualHost* host;
    SocketAddr local;
    std::weak_ptr<VirtualTcpListener> listener;
  };

  // Under mutex_.
  bool port_taken(const VirtualHost& host, const SocketAddr& local) const;
  std::optional<std::uint16_t> free_port(const VirtualHost& host,
                                         const boost::asio::ip::address& ip);
  const VirtualHost* owner_of(const boost::asio::ip::address& ip, const VirtualHost& sender) const;

  NetResult<SocketAddr> bind(const VirtualHost& host, SocketAddr local,
                             const std::shared_ptr<VirtualUdpConn>& conn);
  void unbind(const VirtualUdpConn* conn);
  void join(const boost::asio::ip::address& group, std::uint16_t port,
            const std::shared_ptr<VirtualUdpConn>& conn);
  // What the rules make of one datagram: its delay, or nothing when it is lost.
  std::optional<std::chrono::nanoseconds> fate(const boost::asio::ip::address& source,
                                               const boost::asio::ip::address& destination);
  // Hands one datagram to the socket bound at its destination, or to every member of its
  // multicast group but the sender.
  void deliver(const VirtualHost& host, const VirtualUdpConn* sender, const SocketAddr& source,
               const SocketAddr& destination, const std::vector<std::uint8_t>& bytes);
  // `deliver` once `delay` has passed on the network's clock. The sender may be gone by then:
  // it is only compared, never used.
  static boost::asio::awaitable<void> deliver_after(std::shared_ptr<VirtualNetwork> network,
                                                    std::shared_ptr<const VirtualHost> host,
                                                    const VirtualUdpConn* sender, SocketAddr source,
                                                    SocketAddr destination,
                                                    std::vector<std::uint8_t> bytes,
                                                    std::chrono::nanoseconds delay);
  NetResult<std::shared_ptr<VirtualTcpListener>> listen(const VirtualHost& host, SocketAddr local);
  NetResult<std::shared_ptr<TcpStream>> dial(const VirtualHost& host, const SocketAddr& peer);
  NetResult<std::vector<SocketAddr>> resolve(const std::string& address) const;

  const MonotonicClock& clock_;
  RandomSource& random_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<VirtualHost>> hosts_;
  std::map<std::string, std::vector<boost::asio::ip::address>> names_;
  std::vector<std::pair<RuleId, VnetRule>> rules_;
  RuleId next_rule_ = 1;
  std::vector<Binding> bindings_;
  std::vector<Membership> memberships_;
  std::vector<Listening> listeners_;
  std::uint16_t next_port_ = kFirstEphemeralPort;

  static constexpr std::uint16_t kFirstEphemeralPort = 49152;
};

// One host of a virtual network: the Net handle an agent under test is given.
class VirtualHost final : public Net, public std::enable_shared_from_this<VirtualHost> {
 public:
  VirtualHost(std::shared_ptr<VirtualNetwork> network, std::vector<Interface> interfaces)
      : network_(std::move(network)), interfaces_(std::move(interfaces)) {}

  bool is_virtual() const override { return true; }
  boost::asio::awaitable<std::vector<Interface>> interfaces() const override;
  // On one of the host's addresses, or on the unspecified address of a family (every address
  // of that family); port 0 takes a free port from 49152 up.
  boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_udp(
      SocketAddr local) override;
  // No address reuse on a virtual host: a second socket on the same port is refused, which is
  // how a test makes the opening fail.
  boost::asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> bind_multicast_udp(
      SocketAddr local, boost::asio::ip::address group) override;
  // IP literals, then the network's resolver table; an unknown name fails.
  boost::asio::awaitable<NetResult<std::vector<SocketAddr>>> resolve(std::string address) override;
  // Connects to a listener of any host; refused when nobody listens there.
  boost::asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> dial_tcp(SocketAddr peer) override;

  NetResult<std::shared_ptr<VirtualTcpListener>> listen_tcp(SocketAddr local);

  bool owns(const boost::asio::ip::address& ip) const;
  // The address this host sends from towards `destination` when bound on the unspecified
  // address: a loopback address for a loopback destination, else its first other address of
  // the family.
  std::optional<boost::asio::ip::address> source_for(
      const boost::asio::ip::address& destination) const;

 private:
  const std::shared_ptr<VirtualNetwork> network_;
  const std::vector<Interface> interfaces_;
};

// A UDP socket of a virtual host. Like the real one it never hands out a datagram cut short: a
// datagram longer than the reader's buffer is dropped and counted.
class VirtualUdpConn final : public PacketConn,
                             public std::enable_shared_from_this<VirtualUdpConn> {
 public:
  // Datagrams waiting to be read beyond this are dropped, as a full socket buffer drops them.
  static constexpr std::size_t kInboxLimit = 1024;

  VirtualUdpConn(std::shared_ptr<VirtualNetwork> network, std::shared_ptr<const VirtualHost> host)
      : network_(std::move(network)), host_(std::move(host)) {}
  ~VirtualUdpConn() override;

  boost::asio::awaitable<NetResult<void>> connect(SocketAddr peer) override;
  boost::asio::awaitable<NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<NetResult<Received>> recv_from(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<NetResult<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                         SocketAddr destination) override;
  NetResult<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override;
  boost::asio::awaitable<NetResult<void>> close() override;

  // Receives what is sent to `group` on this socket's port (a multicast group address).
  void join_group(const boost::asio::ip::address& group);

  std::uint64_t oversized_dropped() const;

 private:
  friend class VirtualNetwork;
  friend class VirtualHost;

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr from;
    std::optional<boost::asio::ip::address> arrived_on;
  };
  void push(const std::vector<std::uint8_t>& bytes, const SocketAddr& from,
            std::optional<boost::asio::ip::address> arrived_on);

  const std::shared_ptr<VirtualNetwork> network_;
  const std::shared_ptr<const VirtualHost> host_;
  mutable std::mutex mutex_;
  SocketAddr local_;
  std::optional<SocketAddr> remote_;
  bool closed_ = false;
  std::deque<Datagram> inbox_;
  std::uint64_t oversized_dropped_ = 0;
  async_detail::WakeList readers_;
};

// A TCP listener of a virtual host: each dial to its address gives it the other end.
class VirtualTcpListener {
 public:
  VirtualTcpListener(SocketAddr local, ChannelSender<std::shared_ptr<TcpStream>> sender,
                     ChannelReceiver<std::shared_ptr<TcpStream>> receiver)
      : local_(std::move(local)), receiver_(std::move(receiver)), sender_(std::move(sender)) {}

  // The next accepted stream; waits for a dial.
  boost::asio::awaitable<std::optional<std::shared_ptr<TcpStream>>> accept();
  const SocketAddr& local_addr() const { return local_; }

 private:
  friend class VirtualNetwork;
  const SocketAddr local_;
  // The receiver is declared first so that it goes last: a sender that drops the channel's
  // last share releases the state under its own lock.
  ChannelReceiver<std::shared_ptr<TcpStream>> receiver_;
  ChannelSender<std::shared_ptr<TcpStream>> sender_;
};

}  // namespace zb::ice::net
