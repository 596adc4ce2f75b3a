#pragma once

// The agent's one datagram connection towards the layers above: it carries their packets over
// the selected pair and holds the check list.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "agent/candidate_pair.hpp"
#include "agent/locked.hpp"
#include "net/packet_buffer.hpp"
#include "zb/base/async/atomic_slot.hpp"

namespace zb::ice {

struct IceAgentConn {
  // What the application packets received on the candidates may queue.
  static constexpr std::size_t kPacketBufferBytes = 1'000'000;

  // Every pair, in the order it was added.
  AsyncLocked<std::vector<std::shared_ptr<CandidatePair>>> checklist;
  AtomicSlot<CandidatePair> selected_pair;
  net::PacketBuffer packet_buffer{kPacketBufferBytes};
  // Set by the agent's close, after which the connection's send and receive fail.
  std::atomic<bool> done{false};
};

}  // namespace zb::ice
