// The gatherers' paths that end without a candidate: each says why and closes the sockets it
// opened, counted through the networking handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_gather.hpp"
#include "agent_test_support.hpp"
#include "counting_net.hpp"
#include "turn_server_double.hpp"
#include "url/ice_url.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::AgentHarness;
using test::DiagnosticCapture;

class GatherFailureTest : public ::testing::Test {
 protected:
  GatherFailureTest() {
    const auto server_host =
        harness_.network()->add_host({{"eth0", {{make_address("10.0.0.3"), 24}}}});
    // The double needs a bound connection, which exists only once the harness has run bind_udp, so
    // it is emplaced here and not in an initializer.
    server_.emplace(*harness_.run().run(server_host->bind_udp({make_address("10.0.0.3"), 3478})),
                    harness_.clock());
    harness_.run().spawn(server_->serve());
  }

  void gather_relay(const std::string& text) {
    auto url = parse_ice_url(text);
    ASSERT_TRUE(url);
    url->username = server_->username;
    url->password = server_->password;
    const auto run = harness_.start(
        gather_candidates_relay({*url}, network_, state_, stop_.subscriber));
    // Allows up to 200 steps of 100 ms, 20 s on the harness's clock, which leaves the silent case
    // time to give up; a finished run ends the loop early.
    for (int step = 0; step < 200 && !run.done(); ++step) harness_.run().advance(100ms);
    ASSERT_TRUE(run.done());
    // Closing may still be pending when the gatherer returns, so another second passes before the
    // caller counts open sockets.
    harness_.run().advance(1s);
  }

  bool nothing_filed() {
    // Looks inside each list, because a candidate type may have an entry with nothing in it; an
    // empty map passes too. The state is a parameter so that the coroutine frame owns its own
    // pointer.
    return harness_.finish([](std::shared_ptr<IceAgentState> state)
                               -> boost::asio::awaitable<bool> {
      const auto guard = co_await state->local_candidates.lock.acquire();
      co_return std::ranges::all_of(state->local_candidates.value,
                                    [](const auto& entry) { return entry.second.empty(); });
    }(state_));
  }

  static bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
  }

  AgentHarness harness_;
  // Must stay below harness_: members are initialized in declaration order, and this one calls
  // harness_.host().
  const std::shared_ptr<test::CountingNet> network_ =
      std::make_shared<test::CountingNet>(harness_.host());
  CloseBroadcast stop_;
  const std::shared_ptr<IceAgentState> state_ = harness_.make_state();
  std::optional<test::TurnServerDouble> server_;
};

TEST_F(GatherFailureTest, ARelayThatCannotBeHadClosesItsSocket) {
  struct Case {
    const char* name;
    const char* url;
    std::function<void(test::TurnServerDouble&)> arrange;
    const char* warning;
  };
  const Case cases[] = {
      {"refused", "turn:10.0.0.3:3478?transport=udp",
       [](auto& server) { server.refuse_allocate = stun::ErrorCodeValue{486, "Quota"}; },
       "[controlled]: Failed to allocate on turn.Client 10.0.0.3:3478 "},
      {"silent", "turn:10.0.0.3:3478?transport=udp", [](auto& server) { server.silent = true; },
       "[controlled]: Failed to allocate on turn.Client 10.0.0.3:3478 "},
      {"unresolvable", "turn:nowhere.invalid:3478?transport=udp", [](auto&) {},
       "[controlled]: Failed to build new turn.Client nowhere.invalid:3478 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One double serves all the rows, so the fault set by the row before has to be cleared first.
    server_->refuse_allocate.reset();
    server_->silent = false;
    c.arrange(*server_);
    // Each row gets its own capture: "refused" and "silent" expect the same prefix, so a line kept
    // from the first could satisfy the second.
    const DiagnosticCapture capture(LogLevel::Warn);
    gather_relay(c.url);
    EXPECT_TRUE(has_line_starting(capture.lines(), c.warning));
    EXPECT_TRUE(nothing_filed());
    EXPECT_EQ(network_->open(), 0);
  }
}

TEST_F(GatherFailureTest, AHostCandidateThatCannotBeMadeClosesItsSocket) {
  HostGatherInputs inputs;
  inputs.network_types = {NetworkType::Udp4};
  // In this mode the candidate is announced under mdns_name, so the bad name fails the making of
  // the candidate, not the listing of addresses.
  inputs.mdns_mode = MdnsMode::QueryAndGather;
  inputs.mdns_name = "not-a-multicast-name";  // neither an address nor a ".local" name
  inputs.network = network_;
  inputs.state = state_;
  const DiagnosticCapture capture(LogLevel::Warn);
  harness_.finish(gather_candidates_local(std::move(inputs), stop_.subscriber));
  EXPECT_TRUE(
      has_line_starting(capture.lines(), "[controlled]: Failed to create host candidate: udp "));
  EXPECT_TRUE(nothing_filed());
  EXPECT_EQ(network_->open(), 0);
}

}  // namespace
}  // namespace zb::ice
