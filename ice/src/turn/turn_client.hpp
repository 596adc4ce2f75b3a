#pragma once

// The TURN client (RFC 5766, RFC 8656) over one packet connection to one server: a UDP socket,
// or a TurnTcpConn. It allocates one relayed UDP address with the long-term credential, keeps
// the allocation, its permissions and its channels refreshed, and carries the relayed traffic as
// Send and Data indications until a channel is bound, then as ChannelData. No secret (password,
// key, nonce) is ever written to a log line or an error text. Its reader and its timers hold
// the client until `close`, which every owner must call, and the release that `close` starts
// holds it until the server has answered or the request has run out of tries.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "candidate/relay_client.hpp"
#include "net/net.hpp"
#include "net/packet_conn.hpp"
#include "stun/stun_message.hpp"
#include "zb/base/async/async_lock.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/async/watch.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

class RelayConn;

struct TurnClientSettings {
  std::string stun_server;  // not used: the client asks no STUN server
  std::string turn_server;  // "host:port", an IPv6 host in brackets
  std::string username;
  std::string password;
  std::string realm;     // the server's REALM replaces it
  std::string software;  // SOFTWARE of every request when not empty
  std::chrono::milliseconds rto{0};  // 0: the default of 200 ms
  std::shared_ptr<net::PacketConn> conn;
  std::shared_ptr<net::Net> network;
  const MonotonicClock* clock = &SteadyClock::instance();
  RandomSource* random = &SystemRandom::instance();
};

class TurnClient final : public RelayClient, public std::enable_shared_from_this<TurnClient> {
 public:
  static constexpr std::chrono::milliseconds kDefaultRto{200};
  static constexpr int kUdpTries = 7;
  static constexpr std::chrono::milliseconds kTcpResponseWait{39500};
  // How long `close` waits for the server to confirm the release before it leaves the release
  // to the background: short, since an agent closes its relay candidates one after another.
  static constexpr std::chrono::milliseconds kReleaseWait{500};
  static constexpr std::chrono::minutes kPermissionRefresh{4};  // permissions last 5 minutes
  static constexpr std::chrono::minutes kChannelRefresh{9};     // channels last 10 minutes
  // Permissions and channels of a peer not sent to for this long are left to lapse.
  static constexpr std::chrono::minutes kIdleLimit{5};
  // After a failed refresh the next try comes half-way through what is left of the lifetime,
  // but never sooner than this.
  static constexpr std::chrono::seconds kShortestRefreshRetry{1};
  static constexpr std::uint16_t kFirstChannel = 0x4000;
  static constexpr std::uint16_t kLastChannel = 0x7FFF;
  static constexpr std::size_t kReceiveBuffer = 65536 + 4;
  // Answers of one transaction waiting to be checked; more are dropped and counted.
  static constexpr std::size_t kAnswersQueued = 4;

  // Resolves the server text through the network handle, for the family of the connection's
  // local address; over a connection with a fixed peer (TCP) that peer is the server.
  static boost::asio::awaitable<Result<std::shared_ptr<TurnClient>>> create(
      TurnClientSettings settings);

  // Starts the one reader task over the connection, on the caller's executor.
  boost::asio::awaitable<Status> listen();
  // Allocates the relayed address and starts the refreshes; the relayed connection.
  boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> allocate();
  // Stops the timers and the relayed connection at once, and releases the allocation (Refresh
  // with LIFETIME 0); then the reader stops, and a TCP connection, which carries this client
  // alone, is closed; a UDP socket stays with its holder. Waits for the release at most
  // kReleaseWait: the release's outcome when it ended in time, success otherwise, the release
  // going on in the background through its tries.
  boost::asio::awaitable<Status> close() override;

  // The relayed connection's sending path.
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to_peer(
      std::span<const std::uint8_t> bytes, const SocketAddr& peer);

  // What the reader does with one datagram from the server: a response to a waiting request, a
  // Data indication or ChannelData for the relayed connection; anything else is dropped and
  // counted. Public so that random input can be fed to it without a server.
  void handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddr& from);

  const SocketAddr& server() const { return server_; }
  // Datagrams from the connection that were no message of the server's and were dropped.
  std::uint64_t dropped_datagrams() const { return dropped_.load(); }

  TurnClient(TurnClientSettings settings, SocketAddr server, bool reliable);

 private:
  // A permission is per peer IP; times are on the monotonic clock.
  struct Permission {
    std::optional<std::int64_t> granted_at;
    std::int64_t used_at = 0;  // the last send to the peer
    bool refreshing = false;
  };
  // A channel is per peer address; its number stays with the peer once given.
  struct PeerChannel {
    std::uint16_t number = 0;
    std::optional<std::int64_t> bound_at;
    std::int64_t used_at = 0;
    bool binding = false;
    bool refused = false;  // by the server: the peer stays on Send indications
  };
  using PeerKey = std::pair<std::string, std::uint16_t>;  // IP text and port

  boost::asio::awaitable<void> read_loop(std::shared_ptr<TurnClient> self);
  boost::asio::awaitable<void> maintain(std::shared_ptr<TurnClient> self);
  // The end of `close`: the release when there is an allocation, then the reader and the TCP
  // connection; its outcome goes to `done`.
  boost::asio::awaitable<void> release(std::shared_ptr<TurnClient> self, bool allocated,
                                       ChannelSender<Status> done);

  // One request and its answer: the retransmissions over UDP, one send and a long wait over TCP.
  // A request signed with `key` takes only an answer that passes `next_answer`; the others are
  // discarded and the wait goes on.
  boost::asio::awaitable<Result<stun::Message>> transact(const stun::Message& request,
                                                         const std::vector<std::uint8_t>& key);
  // The next answer that may be believed, as an authenticated reader sees it; nothing once the
  // reader has ended.
  boost::asio::awaitable<std::optional<stun::Message>> next_answer(
      ChannelReceiver<stun::Message>& answers, const std::vector<std::uint8_t>& key);
  // A request with the long-term credential once the server has given its REALM and NONCE: a
  // 401 answer to a request without them, or a 438 stale nonce, is retried once. Error answers
  // become errors carrying the code and reason.
  using Filler = std::function<void(stun::Message&)>;
  boost::asio::awaitable<Result<stun::Message>> request(stun::StunMethod method, Filler fill);
  // Signs the request once the server has challenged; `key` is then the key it was signed with,
  // otherwise it stays empty.
  Result<stun::Message> build(stun::StunMethod method, const Filler& fill,
                              std::vector<std::uint8_t>& key);

  boost::asio::awaitable<Status> refresh_allocation(std::uint32_t lifetime);
  // Schedules the next try after a failed refresh; false once the lifetime has passed.
  bool retry_refresh();
  boost::asio::awaitable<Status> create_permission(const SocketAddr& peer);
  boost::asio::awaitable<void> bind_channel(std::shared_ptr<TurnClient> self, SocketAddr peer,
                                            std::uint16_t channel);
  bool permitted(const SocketAddr& peer);
  boost::asio::awaitable<net::NetResult<std::size_t>> send_raw(std::span<const std::uint8_t> bytes);
  void wake_maintenance();
  std::int64_t now() const { return clock_.now(); }

  TurnClientSettings settings_;
  const SocketAddr server_;
  const bool reliable_;
  const MonotonicClock& clock_;
  RandomSource& random_;
  const std::chrono::milliseconds rto_;

  std::mutex mutex_;
  std::map<stun::TransactionId, ChannelSender<stun::Message>> pending_;
  std::string realm_;
  std::string nonce_;
  std::vector<std::uint8_t> key_;
  std::map<std::string, Permission> permissions_;
  std::map<PeerKey, PeerChannel> peer_channels_;
  std::map<std::uint16_t, SocketAddr> channels_;
  AsyncLock permission_lock_;
  std::uint16_t next_channel_ = kFirstChannel;
  std::optional<std::uint32_t> lifetime_s_;
  std::int64_t allocated_at_ = 0;
  std::optional<std::int64_t> refresh_retry_at_;
  std::shared_ptr<RelayConn> relay_;
  bool listening_ = false;

  std::atomic<bool> closed_{false};   // close was called: the timers and sends stop
  std::atomic<bool> closing_{false};  // the release has ended: the reader stops
  std::atomic<std::uint64_t> dropped_{0};
  WatchSender<bool> stop_;
  WatchSender<int> wake_;  // every send wakes the timers
};

}  // namespace zb::ice
