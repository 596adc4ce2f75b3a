/*
 * Holds one candidate's state behind the Candidate interface, filled once from a Fields value and
 * a clock. Identity such as id, address and port is const and read without locking; what changes
 * later is atomic, guarded by the mutex, or kept in the shared close slot. Callers get copies of
 * the texts, but conn() hands out a reference that lasts only as long as the record.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "candidate/candidate.hpp"

namespace zb::ice {

// The one implementation of Candidate. Only the component, the network type, the resolved
// address, the two times and the close signal's content change after construction.
class CandidateRecord final : public Candidate {
 public:
  struct Fields {
    std::string id;
    NetworkType network_type = NetworkType::Unspecified;
    CandidateType candidate_type = CandidateType::Unspecified;
    std::uint16_t component = 0;
    std::string address;
    std::uint16_t port = 0;
    std::optional<RelatedAddress> related_address;
    TcpType tcp_type = TcpType::Unspecified;
    SocketAddr resolved_addr{boost::asio::ip::address_v4::any(), 0};
    std::shared_ptr<net::PacketConn> conn;
    std::shared_ptr<RelayClient> relay_client;
    std::string foundation_override;
    std::uint32_t priority_override = 0;
    // The host constructor's network text, read by set_resolved_ip; empty on the other kinds.
    std::string network_text;
  };

  CandidateRecord(Fields fields, const MonotonicClock& clock);

  std::string display() const override;
  std::string foundation() const override;
  std::string id() const override { return id_; }
  std::uint16_t component() const override { return component_.load(); }
  void set_component(std::uint16_t component) override { component_.store(component); }
  std::int64_t last_received() const override { return last_received_.load(); }
  std::int64_t last_sent() const override { return last_sent_.load(); }
  NetworkType network_type() const override;
  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }
  std::uint32_t priority() const override;
  std::optional<RelatedAddress> related_address() const override { return related_address_; }
  CandidateType candidate_type() const override { return candidate_type_; }
  TcpType tcp_type() const override { return tcp_type_; }
  std::string marshal() const override;
  SocketAddr socket_address() const override;
  boost::asio::awaitable<IceResult<void>> close() override;
  void mark_seen(bool outbound) override;
  boost::asio::awaitable<IceResult<std::size_t>> send_to_candidate(
      std::span<const std::uint8_t> bytes, const Candidate& destination) override;
  bool equals(const Candidate& other) const override;
  IceResult<void> set_resolved_ip(const boost::asio::ip::address& ip) override;
  const std::shared_ptr<net::PacketConn>& conn() const override { return conn_; }
  std::shared_ptr<CloseSignalSlot> close_signal() const override { return close_signal_; }

 private:
  const std::string id_;
  // Kept as its numeric code; network_type() turns it back through network_type_from_code.
  std::atomic<std::uint8_t> network_type_;
  const CandidateType candidate_type_;
  std::atomic<std::uint16_t> component_;
  const std::string address_;
  const std::uint16_t port_;
  // Absent and present-but-empty differ: the second still writes "raddr" in marshal() and makes
  // equals() fail against the first.
  const std::optional<RelatedAddress> related_address_;
  const TcpType tcp_type_;
  // Guards resolved_addr_, whose address and port must be read as one value; mutable because
  // socket_address() is const.
  mutable std::mutex resolved_mutex_;
  SocketAddr resolved_addr_;
  std::atomic<std::int64_t> last_sent_{0};
  std::atomic<std::int64_t> last_received_{0};
  const std::shared_ptr<net::PacketConn> conn_;
  const std::shared_ptr<RelayClient> relay_client_;
  // Created with the record and never replaced, so holders of the pointer see the same slot; its
  // content is swapped out under the slot's own lock.
  const std::shared_ptr<CloseSignalSlot> close_signal_ = std::make_shared<CloseSignalSlot>();
  // When not empty it is returned as is, even after set_resolved_ip changes the network type that
  // a computed foundation would include.
  const std::string foundation_override_;
  const std::uint32_t priority_override_;
  const std::string network_text_;
  const MonotonicClock& clock_;
};

}  // namespace zb::ice
