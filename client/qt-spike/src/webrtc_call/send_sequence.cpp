#include "webrtc_call/send_sequence.hpp"

#include <array>
#include <bit>

namespace zb::call {

std::uint64_t draw_sequence_base(RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  const auto drawn = std::bit_cast<std::uint64_t>(bytes);
  return (drawn & (kMaxSequenceBase - 1)) + 1;
}

SendSequence SendSequenceRegistry::counter_for(const Uuid& call_id, const Uuid& device_id) {
  const std::lock_guard lock(mutex_);
  SendSequence& counter = counters_[{call_id, device_id}];
  if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(draw_sequence_base(random_));
  return counter;
}

SendSequenceRegistry& SendSequenceRegistry::process() {
  // Never destroyed, so that a session ending during the process's exit still finds it.
  static auto& registry = *new SendSequenceRegistry(SystemRandom::instance());
  return registry;
}

}  // namespace zb::call
