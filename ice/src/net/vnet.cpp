/*
 * Simulates a network in memory, where hosts with given addresses exchange datagrams and open TCP
 * streams without system sockets. A send asks fate whether the rules drop or delay the datagram;
 * deliver then finds the receiving sockets, and push puts a copy in the inbox that recv_from waits
 * on. A TCP dial hands one end of a memory stream to a listener's channel. The network's mutex
 * guards the shared tables and each UDP socket's mutex its own state; the two are taken one after
 * the other, never nested, and changes must keep it so.
 */
#include "net/vnet.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>
#include <cstring>
#include <limits>

#include "diagnostics.hpp"
#include "net/memory_stream.hpp"

namespace zb::ice::net {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using asio::ip::address;

namespace {

// Sends simulated failures through from_system, so they get their kind and text the same way as
// those of real sockets.
NetError system_error(errc::errc_t code) {
  return NetError::from_system(make_error_code(code));
}

bool same_family(const address& a, const address& b) {
  return a.is_v4() == b.is_v4();
}

// Whether something bound at `bound` receives what is sent to `destination` on the same port.
bool covers(const address& bound, const address& destination) {
  return same_family(bound, destination) && (bound == destination || bound.is_unspecified());
}

}  // namespace

// Rules.

VnetRule VnetRule::drop_all() {
  // Relies on the member defaults of VnetRule for the effect and for both ends.
  return {};
}

VnetRule VnetRule::drop(address from, address to) {
  VnetRule rule;
  rule.from = from;
  rule.to = to;
  return rule;
}

VnetRule VnetRule::block_pair(address a, address b) {
  // Starts from the one-way rule and adds the way back, so both a to b and b to a are cut.
  VnetRule rule = drop(a, b);
  rule.both_directions = true;
  return rule;
}

VnetRule VnetRule::delay_all(std::chrono::nanoseconds delay) {
  VnetRule rule;
  rule.effect = Effect::Delay;
  rule.delay = delay;
  return rule;
}

VnetRule VnetRule::loss_all(double share) {
  VnetRule rule;
  rule.effect = Effect::Loss;
  rule.loss = share;
  return rule;
}

// An end that is not set matches any address. With both_directions the same test is repeated with
// the ends swapped, so a rule from A to B also matches B to A.
bool VnetRule::matches(const address& source, const address& destination) const {
  const auto one_way = [this](const address& s, const address& d) {
    return (!from || *from == s) && (!to || *to == d);
  };
  return one_way(source, destination) || (both_directions && one_way(destination, source));
}

// The network.

std::shared_ptr<VirtualNetwork> VirtualNetwork::create(const MonotonicClock& clock,
                                                       RandomSource& random) {
  return std::make_shared<VirtualNetwork>(clock, random);
}

std::shared_ptr<VirtualHost> VirtualNetwork::add_host(std::vector<Interface> interfaces) {
  // shared_from_this needs a network that is already owned by a shared pointer, as create makes
  // it.
  auto host = std::make_shared<VirtualHost>(shared_from_this(), std::move(interfaces));
  const std::lock_guard lock(mutex_);
  // The list does not keep hosts alive, so entries of hosts that are gone are cleared out here.
  std::erase_if(hosts_, [](const auto& known) { return known.expired(); });
  hosts_.push_back(host);
  return host;
}

void VirtualNetwork::add_name(std::string name, std::vector<address> addresses) {
  const std::lock_guard lock(mutex_);
  // Replaces the addresses of a name that is already known.
  names_[std::move(name)] = std::move(addresses);
}

VirtualNetwork::RuleId VirtualNetwork::add_rule(VnetRule rule) {
  const std::lock_guard lock(mutex_);
  rules_.emplace_back(next_rule_, std::move(rule));
  // Gives the number just stored with the rule, then advances it, so remove_rule finds exactly
  // this rule.
  return next_rule_++;
}

void VirtualNetwork::remove_rule(RuleId id) {
  const std::lock_guard lock(mutex_);
  std::erase_if(rules_, [id](const auto& entry) { return entry.first == id; });
}

bool VirtualNetwork::port_taken(const VirtualHost& host, const SocketAddr& local) const {
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& binding) {
    return binding.host == &host && binding.local.port == local.port &&
           same_family(binding.local.ip, local.ip) &&
           (covers(binding.local.ip, local.ip) || covers(local.ip, binding.local.ip));
  });
}

// Tries each port of the ephemeral range once, starting at next_port_ and wrapping at the end;
// empty when all are taken. The caller must hold the mutex.
std::optional<std::uint16_t> VirtualNetwork::free_port(const VirtualHost& host, const address& ip) {
  constexpr std::uint32_t kRange = 65536 - kFirstEphemeralPort;
  for (std::uint32_t step = 0; step < kRange; ++step) {
    // With next_port_ at 65535, step 0 tries 65535 and step 1 wraps to kFirstEphemeralPort.
    const auto port = static_cast<std::uint16_t>(
        kFirstEphemeralPort + (next_port_ - kFirstEphemeralPort + step) % kRange);
    if (port_taken(host, {ip, port})) continue;
    next_port_ = static_cast<std::uint16_t>(port == 65535 ? kFirstEphemeralPort : port + 1);
    return port;
  }
  return std::nullopt;
}

const VirtualHost* VirtualNetwork::owner_of(const address& ip, const VirtualHost& sender) const {
  // A loopback address means the sender's own host, even though other hosts may have the same one.
  if (ip.is_loopback()) return sender.owns(ip) ? &sender : nullptr;
  // When several hosts have the address, the one added first gets it. The result carries no
  // ownership; deliver and dial only compare it with stored host pointers.
  for (const auto& weak : hosts_) {
    const auto host = weak.lock();
    if (host && host->owns(ip)) return host.get();
  }
  return nullptr;
}

NetResult<SocketAddr> VirtualNetwork::bind(const VirtualHost& host, SocketAddr local,
                                           const std::shared_ptr<VirtualUdpConn>& conn) {
  if (!local.ip.is_unspecified() && !host.owns(local.ip)) {
    return std::unexpected(system_error(errc::address_not_available));
  }
  // Held from the port check until the binding is stored, so two binds cannot be given the same
  // port.
  const std::lock_guard lock(mutex_);
  if (local.port == 0) {
    const auto port = free_port(host, local.ip);
    if (!port) return std::unexpected(system_error(errc::address_in_use));
    local.port = *port;
  } else if (port_taken(host, local)) {
    return std::unexpected(system_error(errc::address_in_use));
  }
  // The plain pointer identifies the socket and the weak one reaches it without keeping it alive.
  // The host pointer stays valid because the socket holds its host.
  bindings_.push_back(Binding{&host, local, conn.get(), conn});
  return local;
}

void VirtualNetwork::unbind(const VirtualUdpConn* conn) {
  const std::lock_guard lock(mutex_);
  // Compared by plain pointer because the destructor calls this too, when the weak pointer can no
  // longer be locked. Removing a socket that is not listed does nothing.
  std::erase_if(bindings_, [conn](const Binding& binding) { return binding.self == conn; });
  std::erase_if(memberships_, [conn](const Membership& member) { return member.self == conn; });
}

void VirtualNetwork::join(const address& group, std::uint16_t port,
                          const std::shared_ptr<VirtualUdpConn>& conn) {
  const std::lock_guard lock(mutex_);
  memberships_.push_back(Membership{group, port, conn.get(), conn});
}

// Runs the matching rules in the order they were added and gives the total delay, or nothing when
// the datagram is lost. Delays of 20 ms and 30 ms add up to 50 ms; the first rule that loses the
// datagram ends the walk.
std::optional<std::chrono::nanoseconds> VirtualNetwork::fate(const address& source,
                                                             const address& destination) {
  const std::lock_guard lock(mutex_);
  std::chrono::nanoseconds delay{0};
  for (const auto& [id, rule] : rules_) {
    if (!rule.matches(source, destination)) continue;
    switch (rule.effect) {
      case VnetRule::Effect::Drop:
        return std::nullopt;
      // Each matching loss rule makes its own draw, so two rules with a share of 0.5 let about a
      // quarter through.
      case VnetRule::Effect::Loss: {
        std::array<std::uint8_t, 4> bytes{};
        random_.fill(bytes);
        std::uint32_t draw = 0;
        std::memcpy(&draw, bytes.data(), bytes.size());
        // Dividing by 2^32 gives a value from 0 up to but not including 1, so a share of 0 loses
        // nothing and a share of 1 everything. A draw of 2147483648 gives 0.5, which a share of
        // 0.5 lets pass.
        const double unit = static_cast<double>(draw) / 4294967296.0;
        if (unit < rule.loss) return std::nullopt;
        break;
      }
      case VnetRule::Effect::Delay:
        delay += rule.delay;
        break;
    }
  }
  return delay;
}

void VirtualNetwork::deliver(const VirtualHost& host, const VirtualUdpConn* sender,
                             const SocketAddr& source, const SocketAddr& destination,
                             const std::vector<std::uint8_t>& bytes) {
  // Declared outside the locked block on purpose: dropping the last reference to a socket runs its
  // destructor, which takes the network's mutex again through unbind.
  std::vector<std::shared_ptr<VirtualUdpConn>> recipients;
  std::optional<address> arrived_on = destination.ip;
  {
    const std::lock_guard lock(mutex_);
    if (destination.ip.is_multicast()) {
      for (const Membership& member : memberships_) {
        if (member.group != destination.ip || member.port != destination.port) continue;
        // A socket does not receive its own group datagrams, though others on the same host do.
        // `sender` is only compared, never dereferenced, so it may point to a socket that is gone
        // by the time a delayed datagram arrives.
        if (member.self == sender) continue;
        if (auto conn = member.conn.lock()) recipients.push_back(std::move(conn));
      }
    } else if (const VirtualHost* owner = owner_of(destination.ip, host)) {
      for (const Binding& binding : bindings_) {
        if (binding.host != owner || binding.local.port != destination.port) continue;
        if (!covers(binding.local.ip, destination.ip)) continue;
        if (auto conn = binding.conn.lock()) recipients.push_back(std::move(conn));
        // port_taken lets no two sockets of a host cover the same address and port, so there is no
        // second match to look for.
        break;
      }
    }
  }
  // Pushed after the network's lock is released, because push takes the socket's own lock. With no
  // recipients the datagram simply vanishes.
  for (const auto& conn : recipients) {
    // A group datagram arrives on the recipient's interface towards the sender.
    if (destination.ip.is_multicast()) arrived_on = conn->host_->source_for(source.ip);
    conn->push(bytes, source, arrived_on);
  }
}

// Takes its arguments by value because it runs detached, after the send has returned; the shared
// pointers keep the network and host alive during the sleep. Recipients are looked up only
// afterwards, so a socket closed meanwhile gets nothing.
asio::awaitable<void> VirtualNetwork::deliver_after(std::shared_ptr<VirtualNetwork> network,
                                                    std::shared_ptr<const VirtualHost> host,
                                                    const VirtualUdpConn* sender, SocketAddr source,
                                                    SocketAddr destination,
                                                    std::vector<std::uint8_t> bytes,
                                                    std::chrono::nanoseconds delay) {
  co_await network->clock_.sleep_for(delay);
  network->deliver(*host, sender, source, destination, bytes);
}

NetResult<std::shared_ptr<VirtualTcpListener>> VirtualNetwork::listen(const VirtualHost& host,
                                                                      SocketAddr local) {
  if (local.port == 0) {
    return io_failure(IoKind::InvalidInput, "a virtual TCP listener needs a port");
  }
  if (!local.ip.is_unspecified() && !host.owns(local.ip)) {
    return std::unexpected(system_error(errc::address_not_available));
  }
  const std::lock_guard lock(mutex_);
  // Listeners are held weakly, so dropping one frees its port; its stale entry is removed here
  // before the clash check.
  std::erase_if(listeners_, [](const Listening& entry) { return entry.listener.expired(); });
  for (const Listening& entry : listeners_) {
    if (entry.host == &host && entry.local.port == local.port &&
        (covers(entry.local.ip, local.ip) || covers(local.ip, entry.local.ip))) {
      return std::unexpected(system_error(errc::address_in_use));
    }
  }
  auto [sender, receiver] = Channel<std::shared_ptr<TcpStream>>(16);
  auto listener =
      std::make_shared<VirtualTcpListener>(local, std::move(sender), std::move(receiver));
  listeners_.push_back(Listening{&host, local, listener});
  return listener;
}

NetResult<std::shared_ptr<TcpStream>> VirtualNetwork::dial(const VirtualHost& host,
                                                           const SocketAddr& peer) {
  const auto source_ip = host.source_for(peer.ip);
  if (!source_ip) return std::unexpected(system_error(errc::network_unreachable));
  std::shared_ptr<VirtualTcpListener> listener;
  SocketAddr source{*source_ip, 0};
  {
    const std::lock_guard lock(mutex_);
    if (const VirtualHost* owner = owner_of(peer.ip, host)) {
      for (const Listening& entry : listeners_) {
        if (entry.host != owner || entry.local.port != peer.port) continue;
        if (!covers(entry.local.ip, peer.ip)) continue;
        listener = entry.listener.lock();
        break;
      }
    }
    // The source port only labels the stream. It comes from the counter free_port uses, but it is
    // neither checked against the bindings nor reserved.
    source.port = next_port_;
    next_port_ =
        static_cast<std::uint16_t>(next_port_ == 65535 ? kFirstEphemeralPort : next_port_ + 1);
  }
  // Covers an address nobody owns, a port without a listener and a listener already destroyed
  // alike.
  if (!listener) return std::unexpected(system_error(errc::connection_refused));
  auto [client, server] = memory_stream_pair(source, peer);
  // A listener whose channel does not take the stream at once refuses the connection; dial never
  // waits for an accept.
  if (listener->sender_.try_send(std::move(server)) != TrySendOutcome::Queued) {
    return std::unexpected(system_error(errc::connection_refused));
  }
  return client;
}

NetResult<std::vector<SocketAddr>> VirtualNetwork::resolve(const std::string& address_text) const {
  auto parts = split_host_port(address_text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // A literal address is answered directly, without the name table, and need not belong to any
  // host.
  if (const auto literal = parse_ip(parts->host)) {
    return std::vector<SocketAddr>{{*literal, parts->port}};
  }
  const std::lock_guard lock(mutex_);
  const auto found = names_.find(parts->host);
  if (found == names_.end())
    return std::unexpected(NetError::from_system(asio::error::host_not_found));
  std::vector<SocketAddr> addresses;
  // Every address gets the port from the text. A name registered without addresses gives an empty
  // list, not an error.
  for (const address& ip : found->second) addresses.push_back({ip, parts->port});
  return addresses;
}

// A host.

asio::awaitable<std::vector<Interface>> VirtualHost::interfaces() const {
  co_return interfaces_;
}

bool VirtualHost::owns(const address& ip) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& interface) {
    return std::any_of(interface.addresses.begin(), interface.addresses.end(),
                       [&](const InterfaceAddress& entry) { return entry.ip == ip; });
  });
}

std::optional<address> VirtualHost::source_for(const address& destination) const {
  for (const Interface& interface : interfaces_) {
    for (const InterfaceAddress& entry : interface.addresses) {
      if (same_family(entry.ip, destination) &&
          entry.ip.is_loopback() == destination.is_loopback()) {
        return entry.ip;
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> VirtualHost::bind_udp(SocketAddr local) {
  // Made before binding, because the network's table needs a pointer to it. If the bind fails, it
  // is destroyed here and its unbind finds nothing.
  auto conn = std::make_shared<VirtualUdpConn>(network_, shared_from_this());
  auto bound = network_->bind(*this, local, conn);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  {
    const std::lock_guard lock(conn->mutex_);
    conn->local_ = *bound;
  }
  co_return std::shared_ptr<PacketConn>(std::move(conn));
}

asio::awaitable<NetResult<std::shared_ptr<PacketConn>>> VirtualHost::bind_multicast_udp(
    SocketAddr local, address group) {
  if (!group.is_multicast() || !same_family(group, local.ip)) {
    co_return io_failure(IoKind::InvalidInput, "not a multicast group of the socket's family");
  }
  auto conn = co_await bind_udp(local);
  // Joined after the bind, since join_group registers the port the bind settled. The cast cannot
  // give null, because bind_udp makes this very type.
  if (conn) (*conn)->as<VirtualUdpConn>()->join_group(group);
  co_return conn;
}

asio::awaitable<NetResult<std::vector<SocketAddr>>> VirtualHost::resolve(std::string address_text) {
  co_return network_->resolve(address_text);
}

asio::awaitable<NetResult<std::shared_ptr<TcpStream>>> VirtualHost::dial_tcp(SocketAddr peer) {
  co_return network_->dial(*this, peer);
}

NetResult<std::shared_ptr<VirtualTcpListener>> VirtualHost::listen_tcp(SocketAddr local) {
  return network_->listen(*this, local);
}

// A UDP socket.

VirtualUdpConn::~VirtualUdpConn() {
  network_->unbind(this);
}

void VirtualUdpConn::push(const std::vector<std::uint8_t>& bytes, const SocketAddr& from,
                          std::optional<address> arrived_on) {
  const std::lock_guard lock(mutex_);
  // Drops silently, as UDP does, when the socket is closed, is connected to another peer or has a
  // full inbox.
  if (closed_ || (remote_ && *remote_ != from) || inbox_.size() >= kInboxLimit) return;
  inbox_.push_back(Datagram{bytes, from, std::move(arrived_on)});
  readers_.wake_all();
}

asio::awaitable<NetResult<void>> VirtualUdpConn::connect(SocketAddr peer) {
  const std::lock_guard lock(mutex_);
  if (closed_) co_return std::unexpected(socket_closed());
  // Filters only datagrams pushed from now on; those already queued from other senders are still
  // read.
  remote_ = peer;
  co_return NetResult<void>();
}

asio::awaitable<NetResult<std::size_t>> VirtualUdpConn::recv(std::span<std::uint8_t> buffer) {
  auto received = co_await recv_from(buffer);
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return received->size;
}

asio::awaitable<NetResult<Received>> VirtualUdpConn::recv_from(std::span<std::uint8_t> buffer) {
  std::optional<NetResult<Received>> outcome;
  // Lengths are collected here and logged after the wait, outside the step that works on the
  // inbox.
  std::vector<std::size_t> dropped;
  co_await async_detail::wait_until(mutex_, readers_, [&] {
    // Skips oversized datagrams within one pass: with a 1200-byte buffer and 1500 and 800 bytes
    // queued, the first is dropped and the second returned.
    while (!closed_ && !inbox_.empty()) {
      Datagram datagram = std::move(inbox_.front());
      inbox_.pop_front();
      if (datagram.bytes.size() > buffer.size()) {
        ++oversized_dropped_;
        dropped.push_back(datagram.bytes.size());
        continue;
      }
      std::copy(datagram.bytes.begin(), datagram.bytes.end(), buffer.begin());
      outcome.emplace(Received{datagram.bytes.size(), datagram.from, datagram.arrived_on});
      return true;
    }
    if (closed_) outcome.emplace(std::unexpected(socket_closed()));
    return closed_;
  });
  for (const std::size_t length : dropped) {
    count_dropped_datagram();
    log(LogLevel::Debug, "dropped a datagram of {} bytes to {}: longer than the {}-byte buffer",
        length, format_socket_addr(local_), buffer.size());
  }
  co_return std::move(*outcome);
}

asio::awaitable<NetResult<std::size_t>> VirtualUdpConn::send(std::span<const std::uint8_t> bytes) {
  std::optional<SocketAddr> peer;
  {
    const std::lock_guard lock(mutex_);
    // Copied so the lock is released before send_to, which takes the same mutex and would
    // otherwise deadlock.
    peer = remote_;
  }
  if (!peer) co_return std::unexpected(system_error(errc::not_connected));
  co_return co_await send_to(bytes, *peer);
}

asio::awaitable<NetResult<std::size_t>> VirtualUdpConn::send_to(std::span<const std::uint8_t> bytes,
                                                                SocketAddr destination) {
  SocketAddr source;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(socket_closed());
    source = local_;
  }
  if (!same_family(source.ip, destination.ip)) {
    co_return std::unexpected(system_error(errc::address_family_not_supported));
  }
  // A socket bound to the unspecified address gets its source per destination, so rules and
  // receivers see a real address.
  if (source.ip.is_unspecified()) {
    const auto chosen = host_->source_for(destination.ip);
    if (!chosen) co_return std::unexpected(system_error(errc::network_unreachable));
    source.ip = *chosen;
  }
  const auto delay = network_->fate(source.ip, destination.ip);
  if (!delay) co_return bytes.size();  // lost on the way, as the network loses it
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  // Without a delay the datagram is in the inboxes before the send completes.
  if (delay->count() == 0) {
    network_->deliver(*host_, this, source, destination, copy);
    co_return bytes.size();
  }
  const auto executor = co_await asio::this_coro::executor;
  // Delivered by a separate coroutine, so the sender does not wait out the delay.
  asio::co_spawn(executor,
                 VirtualNetwork::deliver_after(network_, host_, this, source, destination,
                                               std::move(copy), *delay),
                 asio::detached);
  co_return bytes.size();
}

NetResult<SocketAddr> VirtualUdpConn::local_addr() const {
  const std::lock_guard lock(mutex_);
  return local_;
}

std::optional<SocketAddr> VirtualUdpConn::remote_addr() const {
  const std::lock_guard lock(mutex_);
  return remote_;
}

asio::awaitable<NetResult<void>> VirtualUdpConn::close() {
  {
    const std::lock_guard lock(mutex_);
    // Set together with clearing the inbox and waking the readers, so a waiting read ends with the
    // closed error and no later push can refill the inbox.
    closed_ = true;
    inbox_.clear();
    readers_.wake_all();
  }
  // Called after the socket's lock is released, as it takes the network's mutex. Closing again is
  // harmless.
  network_->unbind(this);
  co_return NetResult<void>();
}

void VirtualUdpConn::join_group(const address& group) {
  std::uint16_t port = 0;
  {
    const std::lock_guard lock(mutex_);
    // Copied out first, so this lock is free before join takes the network's.
    port = local_.port;
  }
  network_->join(group, port, shared_from_this());
}

std::uint64_t VirtualUdpConn::oversized_dropped() const {
  const std::lock_guard lock(mutex_);
  return oversized_dropped_;
}

// A listener.

asio::awaitable<std::optional<std::shared_ptr<TcpStream>>> VirtualTcpListener::accept() {
  // Waits for the server end of a stream pair that dial put in through sender_.
  co_return co_await receiver_.receive();
}

}  // namespace zb::ice::net
