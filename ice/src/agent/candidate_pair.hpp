#pragma once

// A candidate pair of the check list: one local and one remote candidate with the state of
// their connectivity checks.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "candidate/candidate.hpp"

namespace zb::ice {

enum class CandidatePairState : std::uint8_t {
  Unspecified = 0,
  Waiting = 1,
  InProgress = 2,
  Failed = 3,
  Succeeded = 4,
};

struct CandidatePair {
  CandidatePair(std::shared_ptr<Candidate> local_candidate,
                std::shared_ptr<Candidate> remote_candidate, bool controlling)
      : remote(std::move(remote_candidate)),
        local(std::move(local_candidate)),
        ice_role_controlling(controlling) {}

  const std::shared_ptr<Candidate> remote;
  const std::shared_ptr<Candidate> local;
  // Checks sent on the pair by the check rounds.
  std::atomic<std::uint16_t> binding_request_count{0};
  // The agent's role when the pair was made.
  const bool ice_role_controlling;
  std::atomic<CandidatePairState> state{CandidatePairState::Waiting};
  std::atomic<bool> nominated{false};
  std::atomic<bool> nominate_on_binding_success{false};

  // (2^32 - 1) * min(G, D) + 2 * max(G, D) + (G > D), G being the controlling side's candidate
  // priority and D the controlled side's, read from the candidates now. The factor 2^32 - 1
  // keeps every result inside 64 bits.
  std::uint64_t priority() const;
};

// "prio {pair} (local, prio {local}) {local} <-> {remote} (remote, prio {remote})".
std::string pair_text(const CandidatePair& pair);
// "None", or "Some(" the pair's text ")".
std::string optional_pair_text(const std::shared_ptr<CandidatePair>& pair);

}  // namespace zb::ice

template <>
struct fmt::formatter<zb::ice::CandidatePair> : fmt::formatter<std::string_view> {
  auto format(const zb::ice::CandidatePair& pair, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(zb::ice::pair_text(pair), context);
  }
};
