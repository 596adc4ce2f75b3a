// Two agents, controlling and controlled, connecting through candidates exchanged in their
// text form: on the virtual network (virtual clock) and on real loopback sockets.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent.hpp"
#include "agent/agent_registration.hpp"
#include "agent/agent_transport.hpp"
#include "agent_test_support.hpp"
#include "candidate/candidate_text.hpp"
#include "net/net.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::AgentHarness;

using ConnectResult = IceResult<std::shared_ptr<IceAgentConn>>;

// One side: its agent and the sender of its cancel channel.
struct Side {
  IceAgent agent;
  // connect_both moves the receiver into the connect call, so a side can go through it once. The
  // sender stays here for as long as the side lives.
  Channel<Signal> cancel{1};
};

// Takes two agents from creation to an exchange of data. Each gets host candidates on sockets of
// its own, learns the other's candidates and credentials, and then both connect at the same time.
// The helpers are coroutines that run_to_end drives, so the same steps work on virtual and on real
// time.
class AgentConnectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      // Skips a side that was never created and one whose test has dropped its state. An agent
      // that a test already closed is closed again here, so the result is ignored.
      if (side->agent.state) (void)run_to_end(close_agent(side->agent));
    }
    harness_.run().settle();
  }

  // Runs `task` on the virtual clock in 100 ms steps, or on real I/O with `real_` set.
  template <class T>
  T run_to_end(boost::asio::awaitable<T> task) {
    // Real sockets need real time, so the task simply runs to its end. Stepping the virtual clock
    // would not make the system's I/O arrive.
    if (real_) return harness_.run().run(std::move(task));
    auto started = harness_.start(std::move(task));
    // 100 steps of 100 ms give a task at most 10 s of virtual time. Small steps let timers and the
    // packets they cause take turns, and a task that is already done costs no step.
    for (int step = 0; step < 100 && !started.done(); ++step) harness_.run().advance(100ms);
    if (!started.done()) throw std::runtime_error("the task did not end within 10 s");
    return std::move(started.value());
  }

  void run_to_end(boost::asio::awaitable<void> task) {
    (void)run_to_end(finished(std::move(task)));
  }
  // Gives a task without a result a bool to return, since the template above moves a value out of
  // the finished task.
  static boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  IceAgent create(const std::shared_ptr<net::Net>& net, const CandidateContext& context) {
    IceAgentConfig config;
    // The network passed here decides between virtual and real sockets; the context brings the
    // matching clock and random source.
    config.net = net;
    config.multicast_dns_mode = MdnsMode::Disabled;
    return test::value_of(run_to_end(create_ice_agent(std::move(config), context)));
  }

  // A host candidate on a socket of its own, registered as host gathering registers it.
  static boost::asio::awaitable<void> add_host(IceAgent& agent, net::Net& net, std::string ip,
                                               const CandidateContext& context) {
    // Port 0 lets the network choose a free port, so candidates on the same address do not
    // collide.
    auto conn = co_await net.bind_udp({make_address(ip), 0});
    if (!conn) throw std::runtime_error(conn.error().to_string());
    // The chosen port is known only from the bound socket, and the candidate must advertise that
    // one and not 0.
    const std::uint16_t port = (*conn)->local_addr()->port;
    auto params = test::CandidateFixture::params("udp", ip, port);
    // The candidate takes over the bound socket, so checks and data leave from the port it
    // advertises.
    params.conn = *conn;
    auto candidate = test::value_of(new_host_candidate({params}, context));
    if (!co_await add_local_candidate(agent.state, candidate)) throw std::runtime_error("filing");
  }

  // Each side learns the other's local candidates through their text form.
  static boost::asio::awaitable<void> exchange_candidates(IceAgent& from, IceAgent& to,
                                                          const CandidateContext& context) {
    for (const auto& candidate : co_await collect_local_candidates(from)) {
      // Only what the text carries reaches the other side: the learned candidate is a new object
      // without the sender's socket.
      auto learned = test::value_of(unmarshal_candidate(candidate->marshal(), context));
      (void)co_await add_remote_candidate(to, std::move(learned));
    }
  }

  static boost::asio::awaitable<std::pair<ConnectResult, ConnectResult>> connect_both(
      Side& controlling, Side& controlled) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both pairs of credentials are fetched before either side starts, because each connect call
    // takes the ufrag and password of the other agent.
    const auto [a_ufrag, a_pwd] = co_await local_credentials(controlling.agent);
    const auto [b_ufrag, b_pwd] = co_await local_credentials(controlled.agent);
    auto [a, b] =
        co_await (connect_controlling(controlling.agent, std::move(controlling.cancel.receiver),
                                      b_ufrag, b_pwd) &&
                  connect_controlled(controlled.agent, std::move(controlled.cancel.receiver),
                                     a_ufrag, a_pwd));
    co_return std::pair{std::move(a), std::move(b)};
  }

  // "ping" one way and "pong" the other, each read on the far side.
  static boost::asio::awaitable<std::pair<std::string, std::string>> ping_pong(IceAgentConn& a,
                                                                               IceAgentConn& b) {
    std::array<std::uint8_t, 64> buffer{};
    const std::string ping = "ping", pong = "pong";
    (void)co_await a.send({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()});
    const auto at_b = co_await b.recv(buffer);
    // The bytes are copied out before the buffer is used again for the way back. A failed read
    // counts as 0 bytes and gives an empty string, which the caller's comparison then reports.
    std::string heard_by_b(buffer.begin(), buffer.begin() + at_b.value_or(0));
    (void)co_await b.send({reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()});
    const auto at_a = co_await a.recv(buffer);
    std::string heard_by_a(buffer.begin(), buffer.begin() + at_a.value_or(0));
    co_return std::pair{heard_by_b, heard_by_a};
  }

  // Creates both agents with one host candidate each, exchanges them and connects.
  std::pair<std::shared_ptr<IceAgentConn>, std::shared_ptr<IceAgentConn>> connect_pair(
      const std::shared_ptr<net::Net>& a_net, const std::string& a_ip,
      const std::shared_ptr<net::Net>& b_net, const std::string& b_ip,
      const CandidateContext& context) {
    // The order matters: both agents must exist before candidates are filed, and all candidates
    // must be filed before the exchange, which copies only those present at that moment.
    a_.agent = create(a_net, context);
    b_.agent = create(b_net, context);
    run_to_end(add_host(a_.agent, *a_net, a_ip, context));
    run_to_end(add_host(b_.agent, *b_net, b_ip, context));
    run_to_end(exchange_candidates(a_.agent, b_.agent, context));
    run_to_end(exchange_candidates(b_.agent, a_.agent, context));
    auto [a, b] = run_to_end(connect_both(a_, b_));
    // Throws because the ASSERT macros return without a value, which a function with a result
    // cannot do.
    if (!a || !b) throw std::runtime_error("connecting failed");
    return {*a, *b};
  }

  void expect_connected_both_ways(IceAgentConn& a, IceAgentConn& b) {
    EXPECT_EQ(a_.agent.state->connection_state.load(), IceConnectionState::Connected);
    EXPECT_EQ(b_.agent.state->connection_state.load(), IceConnectionState::Connected);
    const auto a_pair = a.load_selected_pair();
    const auto b_pair = b.load_selected_pair();
    // Without this check a missing pair would have the lines below read addresses that do not
    // exist.
    ASSERT_TRUE(a_pair && b_pair);
    EXPECT_EQ(a.local_addr().value(), *b.remote_addr()) << "the same pair, seen from both ends";
    EXPECT_EQ(b.local_addr().value(), *a.remote_addr());
    EXPECT_EQ(run_to_end(ping_pong(a, b)), (std::pair<std::string, std::string>("ping", "pong")));
  }

  // Declared first and so destroyed last, after both agents, whose work runs on it.
  AgentHarness harness_;
  // Has to be set before the first run_to_end of a test. It also holds for TearDown, which closes
  // the agents through the same helper.
  bool real_ = false;
  Side a_;
  Side b_;
};

TEST_F(AgentConnectTest, TwoAgentsConnectOnTheVirtualNetworkAndLoseTheirPath) {
  const auto b_host = harness_.network()->add_host({{"eth0", {{make_address("10.0.0.2"), 24}}}});
  auto [a, b] = connect_pair(harness_.host(), "10.0.0.1", b_host, "10.0.0.2", harness_.context());
  expect_connected_both_ways(*a, *b);

  // From here on no packet arrives, while both agents keep their sockets and timers.
  harness_.network()->add_rule(net::VnetRule::drop_all());
  for (int step = 0; step < 60; ++step) harness_.run().advance(100ms);
  EXPECT_EQ(a_.agent.state->connection_state.load(), IceConnectionState::Disconnected)
      << "6 s of silence is beyond the disconnected timeout";
  // 6 s and 18 s make 24 s since the drop. The last packet may be up to one keepalive of 2 s
  // older, hence the 26 s, still short of the 30 s that the disconnected (5 s) and failed (25 s)
  // timeouts add up to.
  for (int step = 0; step < 180; ++step) harness_.run().advance(100ms);
  EXPECT_NE(a_.agent.state->connection_state.load(), IceConnectionState::Failed)
      << "at most 26 s of silence";
  // 7 s more make 31 s since the drop, past the 30 s on either side.
  for (int step = 0; step < 70; ++step) harness_.run().advance(100ms);
  EXPECT_EQ(a_.agent.state->connection_state.load(), IceConnectionState::Failed);
  EXPECT_EQ(b_.agent.state->connection_state.load(), IceConnectionState::Failed);
}

TEST_F(AgentConnectTest, TwoAgentsConnectOnRealLoopbackSockets) {
  real_ = true;
  // The fixture closes the agents after the body, and closing still draws from the source.
  static SeededRandom random{5};
  const CandidateContext context{&SteadyClock::instance(), &random};
  const auto system = std::make_shared<net::SystemNet>();
  // Both agents share one address here, so only the ports chosen by the system tell their
  // candidates apart.
  auto [a, b] = connect_pair(system, "127.0.0.1", system, "127.0.0.1", context);
  expect_connected_both_ways(*a, *b);
}

TEST_F(AgentConnectTest, BothFamiliesOnLoopbackSelectOnePairAndTheCloseEndsEverything) {
  real_ = true;
  // The fixture closes the agents after the body, and closing still draws from the source.
  static SeededRandom random{6};
  const CandidateContext context{&SteadyClock::instance(), &random};
  const auto system = std::make_shared<net::SystemNet>();
  a_.agent = create(system, context);
  b_.agent = create(system, context);
  // Each agent gets two host candidates, one for each family, and so offers the other two
  // addresses to check.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    run_to_end(add_host(a_.agent, *system, ip, context));
    run_to_end(add_host(b_.agent, *system, ip, context));
  }
  run_to_end(exchange_candidates(a_.agent, b_.agent, context));
  run_to_end(exchange_candidates(b_.agent, a_.agent, context));
  auto [a, b] = run_to_end(connect_both(a_, b_));
  ASSERT_TRUE(a && b);
  expect_connected_both_ways(**a, **b);
  EXPECT_EQ((*a)->local_addr()->ip.is_v4(), (*a)->remote_addr()->ip.is_v4())
      << "a pair of one family";

  ASSERT_TRUE(run_to_end(close_agent(a_.agent)));
  std::array<std::uint8_t, 16> buffer{};
  // The test still holds the connection, so the object outlives the agent's close and can report
  // it.
  const auto read = run_to_end((*a)->recv(buffer));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Conn is closed");
  ASSERT_TRUE(run_to_end(close_agent(b_.agent)));
  // Dropping the states releases what the agents hold, and it makes TearDown skip both sides.
  a_.agent.state.reset();
  b_.agent.state.reset();

  // With both closed nothing is left to run: the run time stops at once.
  auto& context_of_run = harness_.run().context();
  // A context that ran out of work stays stopped, and run_for would return at once without looking
  // for more. The restart clears that mark, so the result below is a new one.
  context_of_run.restart();
  context_of_run.run_for(std::chrono::seconds(2));
  // run_for leaves the context stopped only if the work ran out. A timer or read left behind would
  // keep it busy for the full 2 s, and it would then not be stopped.
  EXPECT_TRUE(context_of_run.stopped());
}

TEST_F(AgentConnectTest, AConnectEndsOnlyWithThePairOrTheCancel) {
  a_.agent = create(harness_.host(), harness_.context());
  run_to_end(add_host(a_.agent, *harness_.host(), "10.0.0.1", harness_.context()));
  // A peer candidate nobody answers for.
  (void)run_to_end(add_remote_candidate(a_.agent, harness_.remote_host("10.0.0.9", 9000)));

  // The refusal comes before the agent counts as started, since the next connect on the same agent
  // is accepted. The receiver is used up all the same, so that call needs a new channel.
  const auto refused =
      run_to_end(connect_controlling(a_.agent, std::move(a_.cancel.receiver), "", "pwd"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote ufrag is empty");

  Channel<Signal> cancel(1);
  auto waiting = harness_.start(
      connect_controlling(a_.agent, std::move(cancel.receiver), "peer", "peer-password"));
  // 310 steps make 31 s, longer than the 5 s and 25 s timeouts together, so the unanswered checks
  // have led to Failed.
  for (int step = 0; step < 310 && !waiting.done(); ++step) harness_.run().advance(100ms);
  EXPECT_EQ(a_.agent.state->connection_state.load(), IceConnectionState::Failed);
  EXPECT_FALSE(waiting.done()) << "a Failed agent does not end the wait";
  ASSERT_TRUE(harness_.finish(close_agent(a_.agent)));
  harness_.run().advance(1s);
  EXPECT_FALSE(waiting.done()) << "nor does the close";

  Channel<Signal> other(1);
  const auto second =
      run_to_end(connect_controlled(a_.agent, std::move(other.receiver), "peer", "pwd"));
  ASSERT_FALSE(second);
  // Neither failing nor closing makes the agent startable again, and the second start is what gets
  // reported, not the close.
  EXPECT_EQ(second.error().message(), "attempted to start agent twice");

  // The signal fits the channel's one slot, and the waiting connect takes it once the run settles.
  ASSERT_TRUE(cancel.sender.try_send(Signal{}) == TrySendOutcome::Queued);
  harness_.run().settle();
  ASSERT_TRUE(waiting.done());
  ASSERT_FALSE(waiting.value());
  EXPECT_EQ(waiting.value().error().message(), "connecting canceled by caller");
}

}  // namespace
}  // namespace zb::ice
