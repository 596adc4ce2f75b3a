// The agent's public operations: the handler setters and the peer's candidates, with ".local"
// names resolved over multicast DNS on the virtual network.

#include "agent/ice_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_internal.hpp"
#include "agent/agent_registration.hpp"
#include "agent_test_support.hpp"
#include "candidate/candidate_base.hpp"
#include "mdns/mdns.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::AgentHarness;
using test::DiagnosticCapture;

// One label of letters, digits and hyphens before ".local", the form that the resolver accepts.
const std::string kNameOfA = "0b9f5c3e-2d4a-4c1b-9e8f-7a6b5c4d3e2f.local";

// Agent B on the harness's host (10.0.0.1, fd00::1) with a local udp4 candidate, and agent A,
// which answers for kNameOfA, on a host of its own (10.0.0.2).
class IceAgentTest : public ::testing::Test {
 protected:
  // Puts an agent together by hand with just the parts these tests need. It returns a value, so it
  // can't use ASSERT and throws when the connection can't be made.
  IceAgent assemble(MdnsMode mode, const std::string& name, net::Net& host) {
    IceAgent agent;
    agent.state = harness_.make_state();
    agent.mdns_mode = mode;
    agent.mdns_name = name;
    auto conn = harness_.finish(create_mdns_conn(mode, name, "", host, harness_.clock()));
    if (!conn) throw std::runtime_error(conn.error().message());
    agent.mdns_conn = *conn;
    return agent;
  }

  void SetUp() override {
    a_host_ = harness_.network()->add_host({{"eth0", {{make_address("10.0.0.2"), 24}}}});
  }
  // Tests may never assemble the agents, or may drop the connection themselves, so each one is
  // checked first. The close is only started here, and its result is not looked at.
  void TearDown() override {
    for (IceAgent* agent : {&a_, &b_}) {
      if (agent->mdns_conn) (void)harness_.start(agent->mdns_conn->close());
    }
  }

  void with_agents(MdnsMode b_mode) {
    a_ = assemble(MdnsMode::QueryAndGather, kNameOfA, *a_host_);
    b_ = assemble(b_mode, generate_mdns_host_name(random_), *harness_.host());
    // The local candidate gives remote candidates something to pair with. With just this one, each
    // registered udp4 remote adds one pair, so the pair count follows the remote count.
    ASSERT_TRUE(
        harness_.finish(add_local_candidate(b_.state, harness_.local_host("10.0.0.1", 5000))));
  }

  // A peer's candidate built as it arrives, without the constructors' checks on its address.
  std::shared_ptr<Candidate> peer(CandidateType type, const std::string& address,
                                  TcpType tcp = TcpType::Unspecified) {
    CandidateRecord::Fields fields;
    fields.id = "peer";
    fields.network_type = tcp == TcpType::Unspecified ? NetworkType::Udp4 : NetworkType::Tcp4;
    fields.candidate_type = type;
    fields.component = 1;
    fields.address = address;
    fields.port = 6000;
    fields.tcp_type = tcp;
    fields.network_text = tcp == TcpType::Unspecified ? "udp" : "tcp";
    // Kinds other than host carry a related address; an empty one is enough, as no test here reads
    // it.
    if (type != CandidateType::Host) fields.related_address = RelatedAddress{"", 0};
    return std::make_shared<CandidateRecord>(std::move(fields), harness_.clock());
  }

  // Success says nothing about whether the candidate was taken: it is also returned for ignored
  // and dropped ones. Tests must look at the remotes or the log. The settle lets resolution and
  // registration run as far as they can without the clock moving.
  void add(std::shared_ptr<Candidate> candidate) {
    const auto added = harness_.finish(add_remote_candidate(b_, std::move(candidate)));
    EXPECT_TRUE(added) << "adding always succeeds";
    harness_.run().settle();
  }

  // Returns a copy of the list for one network type, so a result taken earlier does not follow
  // later additions.
  std::vector<std::shared_ptr<Candidate>> remotes(NetworkType type = NetworkType::Udp4) {
    return b_.state->remote_candidates.value[type];
  }
  std::size_t pairs() { return b_.state->agent_conn->checklist.value.size(); }

  AgentHarness harness_;
  SeededRandom random_{3};
  std::shared_ptr<net::VirtualHost> a_host_;
  IceAgent a_;
  IceAgent b_;
};

TEST_F(IceAgentTest, ALocalNameIsResolvedThenRegisteredAndPaired) {
  with_agents(MdnsMode::QueryOnly);
  const auto candidate = peer(CandidateType::Host, kNameOfA);
  add(candidate);
  ASSERT_EQ(remotes().size(), 1u);
  // The very object passed in is registered, not a resolved copy. It keeps the name as its
  // address, while the socket address gets A's IP together with the candidate's own port.
  EXPECT_EQ(remotes()[0], candidate);
  EXPECT_EQ(candidate->address(), kNameOfA);
  EXPECT_EQ(candidate->socket_address(), (SocketAddr{make_address("10.0.0.2"), 6000}));
  EXPECT_EQ(candidate->network_type(), NetworkType::Udp4);
  EXPECT_EQ(pairs(), 1u);
}

// Agent A is there and could answer for the name, so the empty list comes from B's mode and not
// from a missing answer.
TEST_F(IceAgentTest, WithMulticastDnsDisabledALocalNameIsDropped) {
  const DiagnosticCapture capture(LogLevel::Info);
  with_agents(MdnsMode::Disabled);
  add(peer(CandidateType::Host, kNameOfA));
  // Leaves time for a late answer to turn up, so the check does not merely run too early.
  harness_.run().advance(3s);
  EXPECT_TRUE(remotes().empty());
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{"remote mDNS candidate added, but mDNS is disabled: (" +
                                     kNameOfA + ")"});
}

TEST_F(IceAgentTest, OnlyHostCandidatesEndingExactlyInLocalAreResolved) {
  with_agents(MdnsMode::QueryOnly);
  // The suffix is compared with its case, so ".LOCAL" does not start a resolution. The other
  // candidate has the right suffix but the wrong kind.
  const auto upper = peer(CandidateType::Host, "0b9f5c3e.LOCAL");
  const auto srflx = peer(CandidateType::ServerReflexive, "peer.local");
  add(upper);
  add(srflx);
  ASSERT_EQ(remotes().size(), 2u);
  EXPECT_EQ(remotes()[0], upper);
  EXPECT_EQ(remotes()[1], srflx);
  // Both are registered at once with the unspecified address in place of an IP, and they are
  // paired all the same: one local times two remotes gives two pairs.
  EXPECT_EQ(upper->socket_address().ip, make_address("0.0.0.0")) << "left unresolved";
  EXPECT_EQ(pairs(), 2u);
}

// The candidate has a plain IP address, so nothing but its TCP type can be the reason for leaving
// it out.
TEST_F(IceAgentTest, AnActiveTcpCandidateIsIgnored) {
  const DiagnosticCapture capture(LogLevel::Info);
  with_agents(MdnsMode::QueryOnly);
  const auto active = peer(CandidateType::Host, "10.0.0.2", TcpType::Active);
  add(active);
  EXPECT_TRUE(remotes(NetworkType::Tcp4).empty());
  // Info also lets other messages through, so the line is searched for instead of comparing the
  // whole list.
  const auto lines = capture.lines_at(LogLevel::Info);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Ignoring remote candidate with tcpType active: " + active->display()),
            lines.end());
}

TEST_F(IceAgentTest, NamesOutsideTheGeneratedFormAreRefusedWithoutAQuery) {
  const DiagnosticCapture capture(LogLevel::Warn);
  with_agents(MdnsMode::QueryOnly);
  // Each name breaks the form in one way: a second dot, a label of 64 characters where 63 is the
  // limit, an underscore, and an empty label.
  const std::vector<std::string> refused = {"a.b.local", std::string(64, 'a') + ".local",
                                            "under_score.local", ".local"};
  for (const auto& name : refused) add(peer(CandidateType::Host, name));
  EXPECT_TRUE(remotes().empty());
  std::vector<std::string> expected;
  for (const auto& name : refused) {
    expected.push_back("Failed to discover mDNS candidate " + name +
                       ": mDNS: the name is not one label of 1 to 63 letters, digits or hyphens "
                       "before .local");
  }
  // The clock has not moved, so these failures can't come from a query that ran out of time. The
  // warnings also keep the order in which the candidates were added.
  EXPECT_EQ(capture.lines_at(LogLevel::Warn), expected);
}

// Pending resolutions hold a place each until they end. The test fills the places, overruns them
// by one, then lets all of them time out and uses a place again.
TEST_F(IceAgentTest, ResolutionsAreBoundedInNumberAndTime) {
  const DiagnosticCapture capture(LogLevel::Warn);
  with_agents(MdnsMode::QueryOnly);
  for (int k = 0; k < kMaxMdnsResolutions; ++k) {
    // Nobody answers for these names, and `add` does not move the clock, so all of them start at
    // the same virtual time and stay pending.
    add(peer(CandidateType::Host, "nobody-" + std::to_string(k) + ".local"));
  }
  EXPECT_TRUE(capture.lines_at(LogLevel::Warn).empty());
  // With 32 places taken, the 33rd is refused at once instead of waiting for a place to come free.
  add(peer(CandidateType::Host, "one-too-many.local"));
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{"Failed to discover mDNS candidate one-too-many.local: mDNS: "
                                     "32 resolutions are already running"});

  // Stops 1ms short of the ten seconds. Only the refusal from before is in the log; the next
  // millisecond brings the total to exactly 10000ms and ends all the waiting ones together.
  harness_.run().advance(9999ms);
  EXPECT_EQ(capture.lines_at(LogLevel::Warn).size(), 1u) << "still within the limit";
  harness_.run().advance(1ms);
  const auto lines = capture.lines_at(LogLevel::Warn);
  // One refusal plus 32 timeouts makes 33 lines. Index 0 is the refusal, so index 1 is the
  // resolution that was started first.
  ASSERT_EQ(lines.size(), 1u + kMaxMdnsResolutions);
  EXPECT_EQ(lines[1],
            "Failed to discover mDNS candidate nobody-0.local: mDNS: no answer within 10 "
            "seconds");
  // Each timeout must give its place back; a count that stayed up would block later names for
  // good.
  EXPECT_EQ(b_.state->mdns_resolutions.load(), 0);

  // The places are free again: A's name resolves.
  add(peer(CandidateType::Host, kNameOfA));
  EXPECT_EQ(remotes().size(), 1u);
}

TEST_F(IceAgentTest, ClosingTheConnectionEndsPendingResolutions) {
  const DiagnosticCapture capture(LogLevel::Warn);
  with_agents(MdnsMode::QueryOnly);
  add(peer(CandidateType::Host, "nobody.local"));
  // The close wakes the pending resolution with an error right away, so the warning is there
  // without any advance of the clock.
  ASSERT_TRUE(harness_.finish(b_.mdns_conn->close()));
  EXPECT_EQ(capture.lines_at(LogLevel::Warn),
            std::vector<std::string>{
                "Failed to discover mDNS candidate nobody.local: mDNS: connection is closed"});
  // With the pointer empty, TearDown does not close the same connection a second time.
  b_.mdns_conn.reset();
  EXPECT_TRUE(remotes().empty());
}

TEST_F(IceAgentTest, WithoutAConnectionALocalNameIsDroppedSilently) {
  const DiagnosticCapture capture(LogLevel::Trace);
  // A separate agent that never gets a connection. Its mode would allow queries, so the missing
  // connection alone decides, unlike the Disabled case, which logs a warning.
  IceAgent agent;
  agent.state = harness_.make_state();
  agent.mdns_mode = MdnsMode::QueryOnly;
  harness_.finish(add_remote_candidate(agent, peer(CandidateType::Host, kNameOfA)));
  harness_.run().settle();
  EXPECT_TRUE(agent.state->remote_candidates.value.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(IceAgentTest, ASecondHandlerTakesTheNextEventWhileTheRunningCallEndsWithTheFirst) {
  IceAgent agent;
  agent.state = harness_.make_state();
  test::Recorder<IceConnectionState> first;
  // The delay keeps the first handler inside its call for one second, which is the window in which
  // the handler is replaced.
  first.delay = 1s;
  test::Recorder<IceConnectionState> second;
  set_on_connection_state_change(agent, test::recording_state_handler(first, harness_.clock()));
  // Started and not waited for, because the clock has to be moved by hand before the handler can
  // end.
  const auto checking =
      harness_.start(update_connection_state(*agent.state, IceConnectionState::Checking));
  harness_.run().settle();
  ASSERT_EQ(*first.running, 1) << "the first handler is busy with Checking";

  set_on_connection_state_change(agent, test::recording_state_handler(second, harness_.clock()));
  // Lets the delayed call run out. Replacing the handler neither cancels that call nor passes its
  // event on to the new one, so Checking is seen once, by the first.
  harness_.run().advance(1s);
  EXPECT_EQ(*first.seen, std::vector<IceConnectionState>{IceConnectionState::Checking});
  harness_.finish(update_connection_state(*agent.state, IceConnectionState::Connected));
  harness_.run().settle();
  // The first recorder must stay as it was: after the replacement, Connected goes to the second
  // handler only, not to both.
  EXPECT_EQ(*first.seen, std::vector<IceConnectionState>{IceConnectionState::Checking});
  EXPECT_EQ(*second.seen, std::vector<IceConnectionState>{IceConnectionState::Connected});
  EXPECT_TRUE(checking.done());
}

// After each setter the test also looks at a slot not yet set, so a handler stored in the wrong
// place would be noticed.
TEST_F(IceAgentTest, EachSetterFillsItsOwnSlot) {
  IceAgent agent;
  agent.state = harness_.make_state();
  set_on_candidate(agent, [](CandidateItem) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_TRUE(agent.state->on_candidate_handler.load());
  EXPECT_FALSE(agent.state->on_selected_pair_change_handler.load());
  set_on_selected_pair_change(
      agent,
      [](std::shared_ptr<Candidate>, std::shared_ptr<Candidate>) -> boost::asio::awaitable<void> {
        co_return;
      });
  EXPECT_TRUE(agent.state->on_selected_pair_change_handler.load());
  EXPECT_FALSE(agent.state->on_connection_state_change_handler.load());
}

}  // namespace
}  // namespace zb::ice
