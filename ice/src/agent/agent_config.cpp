/*
 * Turns a configuration into the values an agent runs with. An optional that is present wins even
 * at zero, which switches off keepalives or the matching timeout verdict, while check_interval is
 * a plain duration whose zero selects the default.
 */
#include "agent/agent_config.hpp"

namespace zb::ice {

using namespace std::chrono_literals;

AgentTimings timings_with_defaults(const IceAgentConfig& config) {
  return {
      .max_binding_requests = config.max_binding_requests.value_or(7),
      .host_acceptance_min_wait = config.host_acceptance_min_wait.value_or(0ms),
      .srflx_acceptance_min_wait = config.srflx_acceptance_min_wait.value_or(500ms),
      .prflx_acceptance_min_wait = config.prflx_acceptance_min_wait.value_or(1s),
      .relay_acceptance_min_wait = config.relay_acceptance_min_wait.value_or(2s),
      .disconnected_timeout = config.disconnected_timeout.value_or(5s),
      .failed_timeout = config.failed_timeout.value_or(25s),
      .keepalive_interval = config.keepalive_interval.value_or(2s),
      .check_interval =
          config.check_interval == Duration::zero() ? Duration(200ms) : config.check_interval,
  };
}

std::vector<CandidateType> candidate_types_with_default(const IceAgentConfig& config) {
  // A configured list replaces the default as a whole: naming only Relay leaves host candidates
  // out.
  return config.candidate_types.empty() ? default_candidate_types() : config.candidate_types;
}

}  // namespace zb::ice
