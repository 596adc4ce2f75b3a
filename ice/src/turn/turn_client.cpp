/*
 * Keeps one TURN allocation on a server and carries datagrams to and from peers through it.
 * create, listen and allocate are called in that order, since the read loop started by listen
 * hands answers to waiting requests. A request passes through build and transact, and its answer
 * through handle_datagram and next_answer. A detached maintain loop renews the allocation,
 * permissions and channels until close or until the allocation lapses. mutex_ guards the shared
 * tables and credentials and is released before each network wait; detached coroutines hold a
 * shared pointer to the client.
 */
#include "turn/turn_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>

#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "turn/relay_conn.hpp"
#include "turn_tcp/turn_frame.hpp"
#include "turn_tcp/turn_tcp_conn.hpp"
#include "zb/base/async/select.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::IoKind;
using net::NetResult;
using stun::StunClass;
using stun::StunMethod;

namespace {

// Assumed when an Allocate answer carries no LIFETIME.
constexpr std::uint32_t kDefaultLifetimeS = 600;
constexpr std::uint16_t kStaleNonce = 438;
constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kAttrRequestedAddressFamily = 0x0017;
constexpr std::uint8_t kFamilyIpv6 = 0x02;

std::int64_t nanos(std::chrono::nanoseconds duration) { return duration.count(); }

// When an allocation of `lifetime` seconds is refreshed: a minute before it ends, or half-way
// through a shorter one.
std::int64_t refresh_after(std::uint32_t lifetime) {
  // For 600 s, min(60, 300) gives a refresh after 540 s; for 100 s, min(60, 50) gives 50 s. The
  // floor of 1 s keeps a lifetime of 0 from making maintain refresh without a pause.
  const std::chrono::nanoseconds whole = std::chrono::seconds(lifetime);
  return nanos(std::max<std::chrono::nanoseconds>(whole - std::min<std::chrono::nanoseconds>(
                                                             60s, whole / 2),
                                                  1s));
}

std::string method_name(StunMethod method) { return stun::method_text(method); }

// Builds a ChannelData frame: channel and length, 2 bytes each and big-endian, then the payload
// without padding. Channel 0x4001 with 5 bytes starts 40 01 00 05. The length field has 16 bits,
// so the payload must be shorter than 65536 bytes.
std::vector<std::uint8_t> channel_data(std::uint16_t channel, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(channel >> 8),
                                  static_cast<std::uint8_t>(channel & 0xFF),
                                  static_cast<std::uint8_t>(data.size() >> 8),
                                  static_cast<std::uint8_t>(data.size() & 0xFF)};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TurnClient>>> TurnClient::create(
    TurnClientSettings settings) {
  if (!settings.conn || !settings.network) co_return fail("TURN client has no connection");
  if (settings.turn_server.empty()) co_return fail("TURN server address is empty");
  const auto local = settings.conn->local_addr();
  if (!local) co_return fail("TURN client connection has no local address: " + local.error().cause());
  // A stream connection changes three things later on: requests are sent once, the source address
  // is not compared, and release closes the connection.
  const bool reliable = settings.conn->as<TurnTcpConn>() != nullptr;
  SocketAddr server;
  if (const auto peer = settings.conn->remote_addr(); reliable && peer) {
    server = *peer;  // the stream's peer is the server, whatever else its name resolves to
  } else {
    auto resolved = co_await net::resolve_addr(*settings.network, local->ip.is_v4(),
                                               settings.turn_server);
    if (!resolved) {
      co_return fail(fmt::format("could not resolve TURN server {}: {}", settings.turn_server,
                                 resolved.error().cause()));
    }
    server = *resolved;
  }
  co_return std::make_shared<TurnClient>(std::move(settings), server, reliable);
}

// The parameter is moved from at once, so clock_, random_, rto_ and realm_ read the member
// settings_ and must be declared after it. An rto of zero or less selects kDefaultRto.
TurnClient::TurnClient(TurnClientSettings settings, SocketAddr server, bool reliable)
    : settings_(std::move(settings)),
      server_(std::move(server)),
      reliable_(reliable),
      clock_(*settings_.clock),
      random_(*settings_.random),
      rto_(settings_.rto.count() > 0 ? settings_.rto : kDefaultRto),
      realm_(settings_.realm),
      stop_(Watch<bool>(false).sender),
      wake_(Watch<int>(0).sender) {}

// Must succeed before allocate: without the read loop no answer reaches pending_, and requests
// time out. A second call fails even after the loop has ended, because listening_ is not reset.
asio::awaitable<Status> TurnClient::listen() {
  {
    const std::lock_guard lock(mutex_);
    if (listening_) co_return fail("TURN client is listening already");
    if (closed_) co_return fail("TURN client is closed");
    listening_ = true;
  }
  asio::co_spawn(co_await asio::this_coro::executor, read_loop(shared_from_this()),
                 asio::detached);
  co_return Status{};
}

// `self` sits in the coroutine frame and keeps the client alive while the loop runs detached, so
// the client lives at least until release stops the loop or reading fails.
asio::awaitable<void> TurnClient::read_loop([[maybe_unused]] std::shared_ptr<TurnClient> self) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  auto stop = stop_.subscribe();
  while (!closing_) {
    auto outcome = co_await select(random_, stop.changed(), settings_.conn->recv_from(buffer));
    if (outcome.index() == 0) break;
    const auto& received = std::get<1>(outcome);
    if (!received) {
      if (!closing_) {
        log(LogLevel::Warn, "TURN client stops reading from {}: {}", format_socket_addr(server_),
            received.error().cause());
      }
      break;
    }
    if (!reliable_ && received->from != server_) {
      dropped_.fetch_add(1);
      continue;
    }
    handle_datagram(std::span(buffer).first(received->size), received->from);
  }
  // Transactions still waiting end at once: nothing will answer them now.
  const std::lock_guard lock(mutex_);
  // Destroying the senders makes receive() in next_answer return nothing, which transact reports
  // as the connection having ended instead of waiting out its timer.
  pending_.clear();
}

// Sorts a datagram by its first byte, then by message class: ChannelData and Data indications go
// to the relay, responses to the transaction with their ID. What fits none of these, such as a
// request, is counted in dropped_.
void TurnClient::handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddr&) {
  std::shared_ptr<RelayConn> relay;
  if (!bytes.empty() && is_channel_data_frame(bytes[0])) {
    if (bytes.size() < kTurnFrameHeaderSize) {
      dropped_.fetch_add(1);
      return;
    }
    const std::uint16_t channel = (std::uint16_t{bytes[0]} << 8) | bytes[1];
    const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
    std::optional<SocketAddr> peer;
    {
      const std::lock_guard lock(mutex_);
      relay = relay_;
      if (const auto it = channels_.find(channel); it != channels_.end()) peer = it->second;
    }
    // The length may be less than what follows, since a frame can be padded: 40 01 00 05 with 8
    // bytes behind it delivers 5. A channel is known only once send_to_peer has given it to a
    // peer.
    if (4 + length > bytes.size() || !peer || !relay) {
      dropped_.fetch_add(1);
      return;
    }
    relay->deliver(bytes.subspan(4, length), *peer);
    return;
  }
  auto message = stun::decode(bytes);
  // FINGERPRINT is optional, but one that is present must match. It is checked here on the whole
  // message, before next_answer trims it with authenticated().
  if (!message || (message->contains(stun::kAttrFingerprint) && !stun::check_fingerprint(*message))) {
    dropped_.fetch_add(1);
    return;
  }
  const StunClass kind = message->type.stun_class;
  if (kind == StunClass::SuccessResponse || kind == StunClass::ErrorResponse) {
    const std::lock_guard lock(mutex_);
    const auto it = pending_.find(message->transaction_id);
    // The entry stays until the transaction ends: an answer that proves false is discarded
    // there, and the genuine one may still follow.
    if (it == pending_.end() || it->second.try_send(std::move(*message)) != TrySendOutcome::Queued) {
      dropped_.fetch_add(1);
    }
    return;
  }
  if (kind == StunClass::Indication && message->type.method == StunMethod::Data) {
    const auto peer = stun::get_xor_address(*message, stun::kAttrXorPeerAddress);
    const stun::Attribute* data = message->find(stun::kAttrData);
    {
      const std::lock_guard lock(mutex_);
      relay = relay_;
    }
    if (!peer || !data || !relay) {
      dropped_.fetch_add(1);
      return;
    }
    relay->deliver(data->value, *peer);
    return;
  }
  dropped_.fetch_add(1);
}

asio::awaitable<NetResult<std::size_t>> TurnClient::send_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await settings_.conn->send_to(bytes, server_);
}

// Takes answers until one is acceptable; the time limit comes from transact. An empty key means
// the request was unsigned, and then the first answer counts. Returns nullopt when the sender has
// been destroyed, which read_loop does as it ends.
asio::awaitable<std::optional<stun::Message>> TurnClient::next_answer(
    ChannelReceiver<stun::Message>& answers, const std::vector<std::uint8_t>& key) {
  while (auto answer = co_await answers.receive()) {
    if (key.empty()) co_return answer;
    // A signed request is answered with the same key. A success must prove it; an error may
    // lack integrity (a 401 or 438 cannot carry any) but must not carry a false one.
    const bool signed_ = answer->contains(stun::kAttrMessageIntegrity);
    const bool success = answer->type.stun_class == StunClass::SuccessResponse;
    if (signed_ ? stun::verify_message_integrity(*answer, key).has_value() : !success) {
      co_return answer->authenticated();
    }
    dropped_.fetch_add(1);
    log(LogLevel::Warn, "TURN {} from {} discarded: {}", answer->type.text(),
        format_socket_addr(server_),
        signed_ ? "its integrity check failed" : "it carries no integrity");
  }
  co_return std::nullopt;
}

// Sends one request and waits for its answer. Datagrams can be lost, so over UDP the same bytes go
// out up to kUdpTries times; a stream does its own resending and gets one try of kTcpResponseWait.
asio::awaitable<Result<stun::Message>> TurnClient::transact(const stun::Message& request,
                                                           const std::vector<std::uint8_t>& key) {
  auto [sender, receiver] = Channel<stun::Message>(kAnswersQueued);
  {
    const std::lock_guard lock(mutex_);
    // Registered before sending, or a fast answer would find no entry and be dropped.
    pending_.insert_or_assign(request.transaction_id, std::move(sender));
  }
  const auto bytes = request.encode();
  const std::string what = request.type.text();
  Result<stun::Message> outcome = fail(fmt::format("TURN {} timed out", what));
  const int tries = reliable_ ? 1 : kUdpTries;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (auto sent = co_await send_raw(bytes); !sent) {
      outcome = fail(fmt::format("could not send TURN {}: {}", what, sent.error().cause()));
      break;
    }
    // The waits double, and the last is 16 times rto_: from an rto_ of 500 ms they run 500, 1000,
    // 2000 ms and on, and the last try waits 8000 ms.
    const std::chrono::milliseconds wait = reliable_              ? kTcpResponseWait
                                           : attempt + 1 == tries ? rto_ * 16
                                                                  : rto_ * (1 << attempt);
    auto answer = co_await with_timeout(clock_, wait, next_answer(receiver, key));
    // A timeout leaves the preset "timed out" outcome in place. The transaction ID stays the same
    // across tries, so a late answer to an earlier one still ends a later wait.
    if (!answer) continue;
    if (*answer) {
      outcome = std::move(**answer);
    } else {
      outcome = fail(fmt::format("TURN {} got no answer: the connection ended", what));
    }
    break;
  }
  const std::lock_guard lock(mutex_);
  pending_.erase(request.transaction_id);
  co_return outcome;
}

// The order matters: MESSAGE-INTEGRITY covers what precedes it, so the filler's attributes,
// SOFTWARE and the credentials come first, and FINGERPRINT closes the message. Each call takes a
// new transaction ID. Until a server has given a nonce, the request goes out unsigned and `key` is
// left as it was, empty in request.
Result<stun::Message> TurnClient::build(StunMethod method, const Filler& fill,
                                        std::vector<std::uint8_t>& key) {
  stun::Message message;
  message.type = {method, StunClass::Request};
  message.transaction_id = stun::new_transaction_id(random_);
  fill(message);
  if (!settings_.software.empty()) {
    stun::add_text(message, stun::kAttrSoftware, settings_.software);
  }
  {
    const std::lock_guard lock(mutex_);
    if (!nonce_.empty()) {
      stun::add_text(message, stun::kAttrUsername, settings_.username);
      stun::add_text(message, stun::kAttrRealm, realm_);
      stun::add_text(message, stun::kAttrNonce, nonce_);
      if (auto signed_ = stun::add_message_integrity(message, key_); !signed_) {
        return std::unexpected(std::move(signed_.error()));
      }
      // Copied under the same lock that signed the message: another request may replace key_
      // before the answer arrives, and the answer must be checked with this one.
      key = key_;
    }
  }
  stun::add_fingerprint(message);
  return message;
}

// Runs a request to its success or final failure, building it afresh for each round. Typically the
// first one gets a 401 with realm and nonce, and is signed and sent again; when the nonce expires
// later, a 438 brings a new one. Each kind is retried once, so there are at most three rounds.
// `fill` may run as often, so what it captures must live until this returns.
asio::awaitable<Result<stun::Message>> TurnClient::request(StunMethod method, Filler fill) {
  bool challenged = false;
  bool stale_retried = false;
  while (true) {
    std::vector<std::uint8_t> key;
    auto message = build(method, fill, key);
    if (!message) co_return std::unexpected(std::move(message.error()));
    const bool signed_ = !key.empty();
    auto answer = co_await transact(*message, key);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->type.stun_class == StunClass::SuccessResponse) co_return std::move(*answer);
    const auto code = stun::get_error_code(*answer);
    if (!code) {
      co_return fail(fmt::format("TURN {} error response without an error code",
                                 method_name(method)));
    }
    // A 401 to a signed request means the server refused the credentials, and repeating them would
    // not help.
    const bool retry = (code->code == kUnauthorized && !signed_ && !challenged) ||
                       (code->code == kStaleNonce && !stale_retried);
    const auto nonce = stun::get_text(*answer, stun::kAttrNonce);
    if (retry && nonce && !nonce->empty()) {
      (code->code == kUnauthorized ? challenged : stale_retried) = true;
      const auto realm = stun::get_text(*answer, stun::kAttrRealm);
      const std::lock_guard lock(mutex_);
      // Without a REALM in the answer the realm already in use stays, which at first is the one
      // from the settings.
      if (realm) realm_ = *realm;
      auto key = stun::long_term_key(settings_.username, realm_, settings_.password);
      if (!key) co_return fail("TURN credential cannot be used: " + key.error().cause());
      key_ = std::move(*key);
      nonce_ = *nonce;
      continue;
    }
    co_return fail(fmt::format("TURN {} failed: {} {}", method_name(method), code->code,
                               code->reason));
  }
}

asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> TurnClient::allocate() {
  {
    const std::lock_guard lock(mutex_);
    if (relay_) co_return fail("TURN client has an allocation already");
  }
  // A server on IPv6 is asked for an IPv6 relayed address; IPv4 is every server's default.
  const bool ipv6 = server_.ip.is_v6();
  auto answer = co_await request(StunMethod::Allocate, [ipv6](stun::Message& message) {
    stun::add_requested_transport(message, stun::kTransportUdp);
    if (ipv6) message.add(kAttrRequestedAddressFamily, {kFamilyIpv6, 0, 0, 0});
  });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto relayed = stun::get_xor_address(*answer, stun::kAttrXorRelayedAddress);
  if (!relayed) co_return fail("TURN Allocate answer has no XOR-RELAYED-ADDRESS");
  const auto lifetime = stun::get_u32(*answer, stun::kAttrLifetime);
  auto relay = std::make_shared<RelayConn>(weak_from_this(), *relayed);
  {
    const std::lock_guard lock(mutex_);
    relay_ = relay;
    // Set before maintain starts, because maintain dereferences lifetime_s_ without a check.
    lifetime_s_ = lifetime ? *lifetime : kDefaultLifetimeS;
    allocated_at_ = now();
  }
  log(LogLevel::Debug, "TURN allocation on {}: relayed address {}", format_socket_addr(server_),
      format_socket_addr(*relayed));
  asio::co_spawn(co_await asio::this_coro::executor, maintain(shared_from_this()), asio::detached);
  co_return relay;
}

// Asks for `lifetime` seconds, but the figure granted in the answer sets the next refresh; without
// one the old value stays. Success also clears refresh_retry_at_, which puts maintain back on the
// normal schedule.
asio::awaitable<Status> TurnClient::refresh_allocation(std::uint32_t lifetime) {
  auto answer = co_await request(StunMethod::Refresh, [lifetime](stun::Message& message) {
    stun::add_u32(message, stun::kAttrLifetime, lifetime);
  });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto granted = stun::get_u32(*answer, stun::kAttrLifetime);
  const std::lock_guard lock(mutex_);
  if (granted) lifetime_s_ = *granted;
  allocated_at_ = now();
  refresh_retry_at_.reset();
  co_return Status{};
}

// Plans another refresh half-way through the time left: with 60 s left it comes in 30 s, unless
// kShortestRefreshRetry is longer. Returns false once the lifetime has run out, and then maintain
// gives up.
bool TurnClient::retry_refresh() {
  const std::lock_guard lock(mutex_);
  const std::int64_t left =
      allocated_at_ + nanos(std::chrono::seconds(*lifetime_s_)) - now();
  if (left <= 0) return false;
  refresh_retry_at_ = now() + std::max(left / 2, nanos(kShortestRefreshRetry));
  return true;
}

bool TurnClient::permitted(const SocketAddr& peer) {
  const std::lock_guard lock(mutex_);
  // Keyed by the address without the port: a TURN permission covers all ports of an IP address.
  const auto it = permissions_.find(format_ip(peer.ip));
  return it != permissions_.end() && it->second.granted_at;
}

asio::awaitable<Status> TurnClient::create_permission(const SocketAddr& peer) {
  auto answer = co_await request(StunMethod::CreatePermission, [&peer](stun::Message& message) {
    stun::add_xor_address(message, stun::kAttrXorPeerAddress, peer);
  });
  const std::lock_guard lock(mutex_);
  if (!answer) {
    // Forgotten, so that the timers do not try again at once; the next send asks anew.
    permissions_.erase(format_ip(peer.ip));
    co_return std::unexpected(std::move(answer.error()));
  }
  auto& permission = permissions_[format_ip(peer.ip)];
  permission.refreshing = false;
  permission.granted_at = now();
  wake_maintenance();
  co_return Status{};
}

// `peer` is taken by value, as send_to_peer starts this detached and may return before the answer
// comes. The caller sets `binding` under the lock, and it is cleared here on both outcomes.
asio::awaitable<void> TurnClient::bind_channel([[maybe_unused]] std::shared_ptr<TurnClient> self, SocketAddr peer,
                                               std::uint16_t channel) {
  auto answer = co_await request(StunMethod::ChannelBind, [&](stun::Message& message) {
    stun::add_channel_number(message, channel);
    stun::add_xor_address(message, stun::kAttrXorPeerAddress, peer);
  });
  {
    const std::lock_guard lock(mutex_);
    auto& entry = peer_channels_[{format_ip(peer.ip), peer.port}];
    entry.binding = false;
    if (answer) {
      entry.bound_at = now();
      permissions_[format_ip(peer.ip)].granted_at = now();  // a binding installs the permission
      wake_maintenance();
    } else {
      // The entry stays, unbound: the peer is on Send indications from now on.
      entry.bound_at.reset();
      // Keeps send_to_peer from asking again with each datagram. The number is not given to
      // another peer, since next_channel_ only grows.
      entry.refused = true;
      channels_.erase(channel);
    }
  }
  if (!answer) {
    log(LogLevel::Warn, "TURN channel {:#06x} to {} not bound: {}", channel,
        format_socket_addr(peer), answer.error().cause());
  }
}

// The first datagram to a peer waits for CreatePermission, then leaves as a Send indication while
// ChannelBind runs detached; once bound_at is set, datagrams go as ChannelData with 4 bytes of
// overhead. The result counts payload bytes, without the framing.
asio::awaitable<NetResult<std::size_t>> TurnClient::send_to_peer(std::span<const std::uint8_t> bytes,
                                                                 const SocketAddr& peer) {
  if (closed_) co_return net::io_failure(IoKind::NotConnected, "the TURN client is closed");
  if (!permitted(peer)) {
    const auto guard = co_await permission_lock_.acquire();
    // Checked again under the lock: several sends may have queued for the same peer, and the first
    // may already have obtained the permission.
    if (!permitted(peer)) {
      if (auto created = co_await create_permission(peer); !created) {
        co_return net::io_failure(IoKind::Other, created.error().cause());
      }
    }
  }
  std::optional<std::uint16_t> bound;
  std::optional<std::uint16_t> to_bind;
  {
    const std::lock_guard lock(mutex_);
    const PeerKey key{format_ip(peer.ip), peer.port};
    if (const auto permission = permissions_.find(key.first); permission != permissions_.end()) {
      permission->second.used_at = now();
    }
    auto it = peer_channels_.find(key);
    // Once the channel numbers are used up, new peers get no entry and stay on Send indications.
    if (it == peer_channels_.end() && next_channel_ <= kLastChannel) {
      PeerChannel entry;
      entry.number = next_channel_++;
      it = peer_channels_.emplace(key, entry).first;
      // Known before the answer: the peer's first ChannelData may come in right behind it.
      channels_.insert_or_assign(entry.number, peer);
    }
    if (it != peer_channels_.end()) {
      PeerChannel& entry = it->second;
      entry.used_at = now();
      // A new channel, or one left to lapse while the peer was idle: bound (again) to its number.
      if (!entry.bound_at && !entry.binding && !entry.refused) {
        entry.binding = true;
        to_bind = entry.number;
      }
      // During a renewal bound_at is still set while `binding` is true, so ChannelData goes on
      // without a gap.
      if (entry.bound_at) bound = entry.number;
    }
  }
  if (to_bind) {
    asio::co_spawn(co_await asio::this_coro::executor, bind_channel(shared_from_this(), peer, *to_bind),
                   asio::detached);
  }
  std::vector<std::uint8_t> frame;
  if (bound) {
    frame = channel_data(*bound, bytes);
  } else {
    stun::Message indication;
    indication.type = {StunMethod::Send, StunClass::Indication};
    indication.transaction_id = stun::new_transaction_id(random_);
    stun::add_xor_address(indication, stun::kAttrXorPeerAddress, peer);
    indication.add(stun::kAttrData, {bytes.begin(), bytes.end()});
    stun::add_fingerprint(indication);
    frame = indication.encode();
  }
  auto sent = co_await send_raw(frame);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return bytes.size();
}

void TurnClient::wake_maintenance() { wake_.send(0); }

// Each round collects what is due under the lock, makes the requests after releasing it, and
// sleeps only when nothing was due. A round with work starts over, because the requests took time
// and changed the deadlines.
asio::awaitable<void> TurnClient::maintain(std::shared_ptr<TurnClient> self) {
  auto wake = wake_.subscribe();
  while (!closed_) {
    const std::int64_t at = now();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    std::optional<std::uint32_t> refresh;
    std::vector<SocketAddr> permits;
    std::vector<std::pair<SocketAddr, std::uint16_t>> rebinds;
    {
      const std::lock_guard lock(mutex_);
      const std::int64_t refresh_at =
          refresh_retry_at_.value_or(allocated_at_ + refresh_after(*lifetime_s_));
      if (at >= refresh_at) {
        refresh = *lifetime_s_;
      } else {
        next = refresh_at;
      }
      // Only what a peer used lately is kept: the rest lapses at the server, and a later send
      // installs it again.
      const auto idle = [at](std::int64_t used_at) { return at - used_at >= nanos(kIdleLimit); };
      for (auto it = permissions_.begin(); it != permissions_.end();) {
        auto& permission = it->second;
        const std::int64_t due = permission.granted_at.value_or(0) + nanos(kPermissionRefresh);
        if (!permission.granted_at || permission.refreshing || at < due) {
          if (permission.granted_at && !permission.refreshing) next = std::min(next, due);
          ++it;
        } else if (idle(permission.used_at)) {
          it = permissions_.erase(it);
        } else {
          // Stays set until create_permission clears it or erases the entry. Port 0 will do, as
          // the permission is per address; parse_ip reads back a key that format_ip wrote.
          permission.refreshing = true;
          permits.push_back({*parse_ip(it->first), 0});
          ++it;
        }
      }
      for (auto& [key, entry] : peer_channels_) {
        if (!entry.bound_at || entry.binding) continue;
        const std::int64_t due = *entry.bound_at + nanos(kChannelRefresh);
        if (at < due) {
          next = std::min(next, due);
        } else if (idle(entry.used_at)) {
          // The entry keeps its number, so the next send binds the same channel again.
          entry.bound_at.reset();
        } else {
          entry.binding = true;
          rebinds.push_back({{*parse_ip(key.first), key.second}, entry.number});
        }
      }
    }
    if (refresh) {
      if (auto refreshed = co_await refresh_allocation(*refresh); !refreshed) {
        log(LogLevel::Warn, "TURN allocation on {} not refreshed: {}", format_socket_addr(server_),
            refreshed.error().cause());
        // While time is left, the loop carries on with the new retry time; after that the relay is
        // closed, so that its readers get not connected.
        if (!retry_refresh()) {
          log(LogLevel::Warn, "TURN allocation on {} has lapsed; its relayed connection closes",
              format_socket_addr(server_));
          std::shared_ptr<RelayConn> relay;
          {
            const std::lock_guard lock(mutex_);
            relay = relay_;
          }
          co_await relay->close();
          co_return;
        }
      }
    }
    for (const SocketAddr& peer : permits) {
      if (auto created = co_await create_permission(peer); !created) {
        log(LogLevel::Warn, "TURN permission for {} not refreshed: {}", format_ip(peer.ip),
            created.error().cause());
      }
    }
    for (const auto& [peer, channel] : rebinds) co_await bind_channel(self, peer, channel);
    if (refresh || !permits.empty() || !rebinds.empty()) continue;
    // The wake cuts the sleep short when a permission or channel was granted, whose deadline may
    // come sooner, or when the client closes.
    co_await select(random_, clock_.sleep_until(next), wake.changed());
  }
}

// Closes once; later calls return success at once. The relay closes first, then release gives the
// allocation back. Its request may go through several tries, so the wait here ends after
// kReleaseWait and release goes on by itself.
asio::awaitable<Status> TurnClient::close() {
  if (closed_.exchange(true)) co_return Status{};
  wake_maintenance();
  std::shared_ptr<RelayConn> relay;
  {
    const std::lock_guard lock(mutex_);
    relay = relay_;
  }
  if (relay) co_await relay->close();
  auto [done, outcome] = Channel<Status>(1);
  asio::co_spawn(co_await asio::this_coro::executor,
                 release(shared_from_this(), relay != nullptr, std::move(done)), asio::detached);
  auto released = co_await with_timeout(clock_, kReleaseWait, outcome.receive());
  if (released && *released) co_return std::move(**released);
  log(LogLevel::Info, "TURN allocation on {} is released in the background",
      format_socket_addr(server_));
  co_return Status{};
}

asio::awaitable<void> TurnClient::release([[maybe_unused]] std::shared_ptr<TurnClient> self,
                                          bool allocated, ChannelSender<Status> done) {
  Status outcome;
  if (allocated) {
    // A Refresh with a lifetime of 0 deletes the allocation at the server.
    auto released = co_await request(StunMethod::Refresh, [](stun::Message& message) {
      stun::add_u32(message, stun::kAttrLifetime, 0);
    });
    if (!released) outcome = std::unexpected(std::move(released.error()));
  }
  // The read loop is stopped after the Refresh, since it had to deliver the answer. closing_ is
  // set before the connection closes, so that the read this breaks off is not logged as a failure.
  closing_ = true;
  stop_.send(true);
  // A datagram connection is left open here. A failed Refresh remains the reported error even when
  // closing the stream fails too.
  if (reliable_) {
    if (auto closed = co_await settings_.conn->close(); !closed && outcome) {
      outcome = fail("TURN TCP connection did not close: " + closed.error().cause());
    }
  }
  (void)done.try_send(std::move(outcome));
}

}  // namespace zb::ice
