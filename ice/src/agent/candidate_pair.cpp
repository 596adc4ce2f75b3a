/*
 * Derives a pair's priority from its candidates' current priorities and its stored role, and
 * renders pairs as text.
 */
#include "agent/candidate_pair.hpp"

#include <algorithm>

namespace zb::ice {

std::uint64_t CandidatePair::priority() const {
  const std::uint64_t local_priority = local->priority();
  const std::uint64_t remote_priority = remote->priority();
  // G and D follow the roles, not the sides, so both peers get one number: local 10 and remote 20
  // when controlling, or local 20 and remote 10 when controlled, give G = 10, D = 20.
  const std::uint64_t g = ice_role_controlling ? local_priority : remote_priority;
  const std::uint64_t d = ice_role_controlling ? remote_priority : local_priority;
  // With both at most 2^32 - 1 the sum is at most 2^64 - 1.
  return ((std::uint64_t{1} << 32) - 1) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string pair_text(const CandidatePair& pair) {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", pair.priority(),
                     pair.local->priority(), *pair.local, *pair.remote, pair.remote->priority());
}

std::string optional_pair_text(const std::shared_ptr<CandidatePair>& pair) {
  return pair ? fmt::format("Some({})", pair_text(*pair)) : std::string("None");
}

}  // namespace zb::ice
