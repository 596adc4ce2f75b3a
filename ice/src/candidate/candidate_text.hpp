#pragma once

#include <memory>
#include <string_view>

#include "candidate/candidate.hpp"

namespace zb::ice {

// A remote candidate (no connection, a fresh id) from the peer's candidate attribute text,
// "candidate:" already removed: foundation, component, transport, priority, address, port,
// "typ", type, then at most one examined extension ("raddr A rport P" or "tcptype T"). Tokens
// are split at runs of Unicode white space; a priority of 0 is computed locally.
IceResult<std::shared_ptr<Candidate>> unmarshal_candidate(std::string_view text,
                                                          const CandidateContext& context = {});

}  // namespace zb::ice
