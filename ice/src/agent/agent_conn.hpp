#pragma once

// The agent's one datagram connection towards the layers above: it carries their packets over
// the selected pair and holds the check list. Application packets that the receive tasks take
// from known remote candidates wait in its packet buffer until the layer above reads them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "agent/candidate_pair.hpp"
#include "agent/locked.hpp"
#include "net/packet_buffer.hpp"
#include "net/packet_conn.hpp"
#include "zb/base/async/atomic_slot.hpp"

namespace zb::ice {

class IceAgentConn final : public net::PacketConn {
 public:
  // What the application packets received on the candidates may queue.
  static constexpr std::size_t kPacketBufferBytes = 1'000'000;

  // Always "Not applicable": the connection goes wherever the selected pair goes.
  boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr peer) override;
  // The oldest queued packet, waiting for one; "Conn is closed" once the agent has closed.
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  // As recv, with the selected pair's remote address; "Not applicable" without a selected pair,
  // before anything is read.
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t> buffer) override;
  // Refuses bytes that look like STUN ("ErrIceWriteStunMessage"); writes over the selected
  // pair, else over the best pair that has not failed, else writes nothing and reports 0.
  boost::asio::awaitable<net::NetResult<std::size_t>> send(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                              SocketAddr destination) override;
  // The selected pair's local address; "Addr Not Available" without a selected pair.
  net::NetResult<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override { return selected_pair_remote_addr(); }
  // Succeeds and changes nothing: only the agent's close ends the connection.
  boost::asio::awaitable<net::NetResult<void>> close() override;

  std::shared_ptr<CandidatePair> load_selected_pair() const { return selected_pair.load(); }
  std::optional<SocketAddr> selected_pair_remote_addr() const;

  // Of the pairs whose state `counts`, the first of highest priority, or null; the check list
  // is locked for the walk alone.
  template <class Counts>
  boost::asio::awaitable<std::shared_ptr<CandidatePair>> best_pair(Counts counts) {
    const auto guard = co_await checklist.lock.acquire();
    std::shared_ptr<CandidatePair> best;
    for (const auto& pair : checklist.value) {
      if (!counts(pair->state.load())) continue;
      if (!best || pair->priority() > best->priority()) best = pair;
    }
    co_return best;
  }

  // Every pair, in the order it was added.
  AsyncLocked<std::vector<std::shared_ptr<CandidatePair>>> checklist;
  AtomicSlot<CandidatePair> selected_pair;
  net::PacketBuffer packet_buffer{kPacketBufferBytes};
  // Set by the agent's close, after which the connection's send and receive fail.
  std::atomic<bool> done{false};
};

}  // namespace zb::ice
