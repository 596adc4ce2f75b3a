/*
 * Checks how the optional fields of an agent's configuration turn into the values the agent works
 * with. An unset field takes its default, and a set one comes through timings_with_defaults or
 * candidate_types_with_default unchanged, zero included. The tests build a configuration, resolve
 * it and compare, so they need no agent, network or clock.
 */
#include "agent/agent_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zb::ice {
namespace {

using namespace std::chrono_literals;

TEST(AgentConfigTest, AnEmptyConfigurationTakesEveryDefault) {
  const IceAgentConfig config;
  const AgentTimings timings = timings_with_defaults(config);
  EXPECT_EQ(timings.max_binding_requests, 7);
  EXPECT_EQ(timings.host_acceptance_min_wait, 0s);
  EXPECT_EQ(timings.srflx_acceptance_min_wait, 500ms);
  EXPECT_EQ(timings.prflx_acceptance_min_wait, 1s);
  EXPECT_EQ(timings.relay_acceptance_min_wait, 2s);
  EXPECT_EQ(timings.disconnected_timeout, 5s);
  EXPECT_EQ(timings.failed_timeout, 25s);
  EXPECT_EQ(timings.keepalive_interval, 2s);
  EXPECT_EQ(timings.check_interval, 200ms);
  // Vector equality also fixes the order of the kinds. Peer-reflexive is not among the defaults.
  EXPECT_EQ(candidate_types_with_default(config),
            (std::vector<CandidateType>{CandidateType::Host, CandidateType::ServerReflexive,
                                        CandidateType::Relay}));
  EXPECT_EQ(config.multicast_dns_mode, MdnsMode::QueryOnly);
}

// Each row sets one field and names the one value that must come out of it.
struct PresentValueCase {
  std::string name;
  // Sets the one field under test; read must fetch the same field from the resolved timings, or
  // the row compares unrelated values.
  std::function<void(IceAgentConfig&)> configure;
  std::function<Duration(const AgentTimings&)> read;
  Duration expected;
};

TEST(AgentConfigTest, APresentValueIsUsedAsGivenZeroIncluded) {
  // The zeros show that a set zero is not mistaken for an unset field. The 500 ns row would come
  // out as 0 if the value were cut to whole microseconds or milliseconds.
  const std::vector<PresentValueCase> cases = {
      {"check interval of 500 ns", [](auto& c) { c.check_interval = 500ns; },
       [](const auto& t) { return t.check_interval; }, 500ns},
      {"disconnected timeout of zero", [](auto& c) { c.disconnected_timeout = 0s; },
       [](const auto& t) { return t.disconnected_timeout; }, 0s},
      {"failed timeout of zero", [](auto& c) { c.failed_timeout = 0s; },
       [](const auto& t) { return t.failed_timeout; }, 0s},
      {"keepalive interval of zero", [](auto& c) { c.keepalive_interval = 0s; },
       [](const auto& t) { return t.keepalive_interval; }, 0s},
      {"relay wait of 3 s", [](auto& c) { c.relay_acceptance_min_wait = 3s; },
       [](const auto& t) { return t.relay_acceptance_min_wait; }, 3s},
      {"srflx wait of zero", [](auto& c) { c.srflx_acceptance_min_wait = 0s; },
       [](const auto& t) { return t.srflx_acceptance_min_wait; }, 0s},
  };
  for (const auto& row : cases) {
    // A fresh configuration for each row keeps a field set by one row out of the next.
    IceAgentConfig config;
    row.configure(config);
    EXPECT_EQ(row.read(timings_with_defaults(config)), row.expected) << row.name;
  }
}

TEST(AgentConfigTest, ZeroBindingRequestsAndConfiguredKindsStay) {
  IceAgentConfig config;
  config.max_binding_requests = 0;
  // A configured list replaces the default kinds and is not merged with them: Relay alone goes in
  // and Relay alone comes out.
  config.candidate_types = {CandidateType::Relay};
  EXPECT_EQ(timings_with_defaults(config).max_binding_requests, 0);
  EXPECT_EQ(candidate_types_with_default(config), std::vector<CandidateType>{CandidateType::Relay});
}

}  // namespace
}  // namespace zb::ice
