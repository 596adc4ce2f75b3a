#pragma once

// A candidate: one transport address the agent can use, gathered locally or learned from the
// peer. Every kind is one record behind the Candidate interface, always held by shared pointer
// (the agent's maps, its pairs, the receive task and the layer above hold shares of one object).

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "candidate/candidate_types.hpp"
#include "candidate/relay_client.hpp"
#include "ice_error.hpp"
#include "net/packet_conn.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/async/async_lock.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

// The slot of a started candidate's close signal: the sender of the broadcast that its receive
// task watches. Empty until the candidate is started; closing the candidate takes the sender
// out and drops it, which ends the receive task.
struct CloseSignalSlot {
  AsyncLock lock;
  std::optional<CloseBroadcast::Sender> sender;
};

class Candidate {
 public:
  virtual ~Candidate() = default;

  // "udp4 host 192.168.1.10:5000", "udp4 srflx 203.0.113.7:40000 related 10.0.0.2:7": the
  // network type, the candidate type, then host:port (an IPv6 address in brackets).
  virtual std::string display() const = 0;
  virtual std::string foundation() const = 0;
  virtual std::string id() const = 0;
  virtual std::uint16_t component() const = 0;
  virtual void set_component(std::uint16_t component) = 0;
  // Nanoseconds of the candidate's monotonic clock at the last packet received from it, or sent
  // from it; 0 means never.
  virtual std::int64_t last_received() const = 0;
  virtual std::int64_t last_sent() const = 0;
  virtual NetworkType network_type() const = 0;
  virtual std::string address() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual std::uint32_t priority() const = 0;
  virtual std::optional<RelatedAddress> related_address() const = 0;
  virtual CandidateType candidate_type() const = 0;
  virtual TcpType tcp_type() const = 0;
  // The candidate attribute text, without the "candidate:" prefix.
  virtual std::string marshal() const = 0;
  // The resolved address: 0.0.0.0 port 0 until a ".local" host candidate is resolved.
  virtual SocketAddr socket_address() const = 0;
  // Drops the close signal's sender, then closes the connection and the TURN client (their
  // outcomes ignored); ErrClosed when the candidate had not been started or was closed before.
  virtual boost::asio::awaitable<IceResult<void>> close() = 0;
  // Stores the clock's reading into last_sent (outbound) or last_received.
  virtual void mark_seen(bool outbound) = 0;
  // Sends `bytes` from this candidate's connection to the destination's resolved address;
  // without a connection 0 bytes are written. A failed send is Util and leaves last_sent.
  virtual boost::asio::awaitable<IceResult<std::size_t>> send_to_candidate(
      std::span<const std::uint8_t> bytes, const Candidate& destination) = 0;
  // Same network type, candidate type, address, port, TCP type and related address; id,
  // foundation, priority and component are not compared.
  virtual bool equals(const Candidate& other) const = 0;
  // Resolves the address (a ".local" host name) to `ip`: the network type is derived anew from
  // the network text and the family of `ip`.
  virtual IceResult<void> set_resolved_ip(const boost::asio::ip::address& ip) = 0;
  virtual const std::shared_ptr<net::PacketConn>& conn() const = 0;
  virtual std::shared_ptr<CloseSignalSlot> close_signal() const = 0;
};

// What candidates are made with: the monotonic clock their times are read on and the random
// source of generated ids. Both must outlive every candidate made with them.
struct CandidateContext {
  const MonotonicClock* clock = &SteadyClock::instance();
  RandomSource* random = &SystemRandom::instance();
};

// The part of every constructor's parameters. Zero and empty mean not given: an empty id is
// generated, priority 0 and an empty foundation are computed.
struct CandidateParams {
  std::string candidate_id;
  // Only the first three characters, lower-cased, count: "udp" or "tcp".
  std::string network_text;
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 0;
  std::uint32_t priority = 0;
  std::string foundation;
  std::shared_ptr<net::PacketConn> conn;
};

struct HostCandidateParams {
  CandidateParams base;
  TcpType tcp_type = TcpType::Unspecified;
};

struct SrflxCandidateParams {
  CandidateParams base;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
};

struct PrflxCandidateParams {
  CandidateParams base;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
};

struct RelayCandidateParams {
  CandidateParams base;
  std::string rel_addr;
  std::uint16_t rel_port = 0;
  std::shared_ptr<RelayClient> relay_client;
};

// A host candidate. An address ending in ".local" stays unresolved (udp4, 0.0.0.0:0) until
// set_resolved_ip; any other address must be an IP literal (ParseIp).
IceResult<std::shared_ptr<Candidate>> new_host_candidate(HostCandidateParams params,
                                                         const CandidateContext& context = {});
// The other three kinds take IP literals only (ErrAddressParseFailed) and always carry a
// related address, even an empty one.
IceResult<std::shared_ptr<Candidate>> new_server_reflexive_candidate(
    SrflxCandidateParams params, const CandidateContext& context = {});
IceResult<std::shared_ptr<Candidate>> new_peer_reflexive_candidate(
    PrflxCandidateParams params, const CandidateContext& context = {});
IceResult<std::shared_ptr<Candidate>> new_relay_candidate(RelayCandidateParams params,
                                                          const CandidateContext& context = {});

// Sends `bytes` over a candidate pair: from its local candidate to its remote one, with the
// local candidate's result unchanged.
boost::asio::awaitable<IceResult<std::size_t>> write_over_pair(Candidate& local,
                                                               const Candidate& remote,
                                                               std::span<const std::uint8_t> bytes);

}  // namespace zb::ice

template <>
struct fmt::formatter<zb::ice::Candidate> : fmt::formatter<std::string_view> {
  auto format(const zb::ice::Candidate& candidate, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(candidate.display(), context);
  }
};
