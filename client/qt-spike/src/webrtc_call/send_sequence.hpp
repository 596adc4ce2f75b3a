#pragma once

// The counters that number this device's sealed signals. The sequence number is part of the
// nonce under the call key, so a number sealed twice for one call and device would repeat a
// nonce: every session of a call on this device therefore takes the same counter, and the
// first one in a process starts it at a random base, far from where an earlier process of the
// same call may have left off.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"

namespace zb::call {

using SendSequence = std::shared_ptr<std::atomic<std::uint64_t>>;

// The largest base: at least 2^62 numbers stay before the counter could wrap.
inline constexpr std::uint64_t kMaxSequenceBase = std::uint64_t{1} << 62;

// A base drawn uniformly from 1 to kMaxSequenceBase.
std::uint64_t draw_sequence_base(RandomSource& random);

class SendSequenceRegistry {
 public:
  // `random` draws the bases and must outlive the registry.
  explicit SendSequenceRegistry(RandomSource& random) : random_(random) {}

  // The counter of this device's signals in the call `call_id`: the one that earlier sessions
  // of the call in this registry used, else a new one at a fresh base. Safe from any thread.
  // Counters are kept for the registry's life, a few dozen bytes for each call.
  SendSequence counter_for(const Uuid& call_id, const Uuid& device_id);

  // The process's registry, on the system's random source.
  static SendSequenceRegistry& process();

 private:
  RandomSource& random_;
  std::mutex mutex_;
  std::map<std::pair<Uuid, Uuid>, SendSequence> counters_;
};

}  // namespace zb::call
