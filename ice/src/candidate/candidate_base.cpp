/*
 * Renders a candidate's texts, computes its foundation and priority unless overrides were given,
 * and carries sending, closing and late address resolution. A send reads the destination's
 * resolved address at that moment, so set_resolved_ip on one candidate redirects later sends to
 * it. Network type, component and times are atomics and the resolved address sits behind a mutex,
 * so each can be read while another thread updates it.
 */
#include "candidate/candidate_base.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "util/crc.hpp"

namespace zb::ice {
namespace {

// RFC 6544's local preference of a TCP candidate, from its direction preference: host and
// relay candidates prefer active, reflexive ones simultaneous-open.
std::uint32_t tcp_local_preference(CandidateType type, TcpType tcp_type) {
  std::uint32_t direction = 0;
  const bool reflexive =
      type == CandidateType::ServerReflexive || type == CandidateType::PeerReflexive;
  if (type == CandidateType::Host || type == CandidateType::Relay || reflexive) {
    switch (tcp_type) {
      case TcpType::Active:
        direction = reflexive ? 4 : 6;
        break;
      case TcpType::Passive:
        direction = reflexive ? 2 : 4;
        break;
      case TcpType::SimultaneousOpen:
        direction = reflexive ? 6 : 2;
        break;
      case TcpType::Unspecified:
        break;
    }
  }
  // The low thirteen bits are all set and the direction fills those above: an active host gives
  // 8191 + 8192 * 6 = 57343, an unspecified direction 8191. Six is the largest direction, so the
  // result fits the 16 bits priority() has for it.
  return 8191 + 8192 * direction;
}

}  // namespace

CandidateRecord::CandidateRecord(Fields fields, const MonotonicClock& clock)
    : id_(std::move(fields.id)),
      network_type_(static_cast<std::uint8_t>(fields.network_type)),
      candidate_type_(fields.candidate_type),
      component_(fields.component),
      address_(std::move(fields.address)),
      port_(fields.port),
      related_address_(std::move(fields.related_address)),
      tcp_type_(fields.tcp_type),
      resolved_addr_(fields.resolved_addr),
      conn_(std::move(fields.conn)),
      relay_client_(std::move(fields.relay_client)),
      foundation_override_(std::move(fields.foundation_override)),
      priority_override_(fields.priority_override),
      network_text_(std::move(fields.network_text)),
      clock_(clock) {}

std::string CandidateRecord::display() const {
  std::string text =
      fmt::format("{} {} {}", network_type_text(network_type()),
                  candidate_type_text(candidate_type_), join_host_port(address_, port_));
  if (related_address_) {
    text += " related ";
    text += join_host_port(related_address_->address, related_address_->port);
  }
  return text;
}

std::string CandidateRecord::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  const std::string input = fmt::format("{}{}{}", candidate_type_text(candidate_type_), address_,
                                        network_type_text(network_type()));
  const auto bytes = std::as_bytes(std::span(input));
  return std::to_string(
      crc32c({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

NetworkType CandidateRecord::network_type() const {
  return network_type_from_code(network_type_.load());
}

std::uint32_t CandidateRecord::priority() const {
  if (priority_override_ != 0) return priority_override_;
  // A UDP host with component 1 gets (126 << 24) + (65535 << 8) + 255 = 2130706431. Nothing is
  // cached, so a later set_component shows in the next computed value, while an override stays
  // fixed.
  const std::uint32_t local_preference =
      is_tcp(network_type()) ? tcp_local_preference(candidate_type_, tcp_type_) : 65535;
  // Unsigned arithmetic throughout: a component above 256 borrows from the local preference.
  return (type_preference(candidate_type_) << 24) + (local_preference << 8) +
         (std::uint32_t{256} - std::uint32_t{component()});
}

std::string CandidateRecord::marshal() const {
  std::string text = fmt::format("{} {} {} {} {} {} typ {}", foundation(), component(),
                                 transport_text(network_type()), priority(), address_, port_,
                                 candidate_type_text(candidate_type_));
  if (tcp_type_ != TcpType::Unspecified) {
    text += " tcptype ";
    text += tcp_type_text(tcp_type_);
  }
  if (related_address_) {
    text += fmt::format(" raddr {} rport {}", related_address_->address, related_address_->port);
  }
  return text;
}

SocketAddr CandidateRecord::socket_address() const {
  const std::lock_guard lock(resolved_mutex_);
  return resolved_addr_;
}

boost::asio::awaitable<IceResult<void>> CandidateRecord::close() {
  std::optional<CloseBroadcast::Sender> sender;
  {
    // Taking the sender out under the lock lets just one of several concurrent calls find it; the
    // others return ErrClosed. The guard ends before the closes below, so they run without the
    // lock.
    const auto guard = co_await close_signal_->lock.acquire();
    sender.swap(close_signal_->sender);
  }
  const bool started = sender.has_value();
  // Dropping the sender ends the receive task that watches it.
  sender.reset();
  // Runs for an unstarted candidate too, and again on a repeated call; ErrClosed is returned only
  // afterwards.
  if (conn_) (void)co_await conn_->close();
  if (relay_client_) (void)co_await relay_client_->close();
  if (!started) co_return std::unexpected(IceError(IceErrorCode::ErrClosed));
  co_return IceResult<void>{};
}

void CandidateRecord::mark_seen(bool outbound) {
  (outbound ? last_sent_ : last_received_).store(clock_.now());
}

boost::asio::awaitable<IceResult<std::size_t>> CandidateRecord::send_to_candidate(
    std::span<const std::uint8_t> bytes, const Candidate& destination) {
  if (!conn_) {
    // Counts as a send although nothing left, so last_sent still advances.
    mark_seen(true);
    co_return std::size_t{0};
  }
  auto written = co_await conn_->send_to(bytes, destination.socket_address());
  if (!written) co_return std::unexpected(IceError(UtilError{std::move(written.error())}));
  mark_seen(true);
  co_return *written;
}

bool CandidateRecord::equals(const Candidate& other) const {
  // Compares the address text, not the resolved address. Resolving a ".local" name to IPv6 turns
  // udp4 into udp6, so the record then differs from an unresolved one of the same name.
  return network_type() == other.network_type() && candidate_type_ == other.candidate_type() &&
         address_ == other.address() && port_ == other.port() && tcp_type_ == other.tcp_type() &&
         related_address_ == other.related_address();
}

IceResult<void> CandidateRecord::set_resolved_ip(const boost::asio::ip::address& ip) {
  // Derived before anything is stored, so a failure leaves type and address unchanged. A record
  // with an empty network text fails here with ErrDetermineNetworkType.
  const auto type = determine_network_type(network_text_, ip);
  if (!type) return std::unexpected(type.error());
  network_type_.store(static_cast<std::uint8_t>(*type));
  const std::lock_guard lock(resolved_mutex_);
  resolved_addr_ = {without_scope(ip), port_};
  return {};
}

boost::asio::awaitable<IceResult<std::size_t>> write_over_pair(
    Candidate& local, const Candidate& remote, std::span<const std::uint8_t> bytes) {
  co_return co_await local.send_to_candidate(bytes, remote);
}

}  // namespace zb::ice
