// Gathering against a real coturn on loopback: server-reflexive candidates from its STUN
// service, relay candidates over UDP and over TCP, and two agents connected through it with
// nothing but relay candidates. No log line of a test may hold a TURN secret.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_gather.hpp"
#include "agent/agent_transport.hpp"
#include "agent/gathering_run.hpp"
#include "agent_test_support.hpp"
#include "candidate/candidate_text.hpp"
#include "support/coturn_process.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::DiagnosticCapture;

// Starts a server for each test and collects every secret handed out, so that the log can be
// searched for them at the end. A derived fixture that overrides TearDown() has to call this one
// last: lines logged while its agents or candidates close are then searched as well.
class CoturnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = zb::test::CoturnProcess::start();
    // A fatal failure here makes the test body be skipped, but TearDown() still runs, so teardown
    // code must cope with a null server_.
    ASSERT_TRUE(server) << server.error().cause();
    server_ = std::move(*server);
    secrets_.push_back(server_->secret());
  }

  void TearDown() override {
    for (const std::string& line : capture_.lines()) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log: " << line;
      }
    }
  }

  // "turn:127.0.0.1:port?transport=..." with a fresh credential for `name`.
  IceUrl turn_url(std::string_view transport, std::string_view name,
                  std::string_view scheme = "turn") {
    // The credential is not part of the URL text; it is set on the parsed fields below.
    IceUrl url = test::value_of(parse_ice_url(
        fmt::format("{}:{}?transport={}", scheme, server_->server_address(), transport)));
    const auto credential = server_->credential(name);
    url.username = credential.username;
    url.password = credential.password;
    // Each password has to be listed here, or the search of the log would not know to look for it.
    secrets_.push_back(credential.password);
    return url;
  }
  IceUrl stun_url() const {
    return test::value_of(parse_ice_url("stun:" + server_->server_address()));
  }

  // Captures at Trace, the most detailed level, so that the search for secrets covers debug output
  // too.
  DiagnosticCapture capture_{LogLevel::Trace};
  std::unique_ptr<zb::test::CoturnProcess> server_;
  std::vector<std::string> secrets_;
};

// The gathering tasks on the virtual clock over real loopback sockets.
class GatherAgainstCoturn : public CoturnFixture {
 protected:
  void TearDown() override {
    // Closes the candidates while the harness can still run the work, and before the base class
    // searches the log.
    for (const auto& candidate : filed()) (void)harness_.run().run(candidate->close());
    CoturnFixture::TearDown();
  }

  std::vector<std::shared_ptr<Candidate>> filed() {
    std::vector<std::shared_ptr<Candidate>> all;
    // The local candidates are kept in one list per type; joining them lets a test count all that
    // were filed, including any of an unexpected type.
    for (const auto& [type, list] : state_->local_candidates.value) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  void gather_relay(std::vector<IceUrl> urls) {
    harness_.run().run(
        as_bool(gather_candidates_relay(std::move(urls), network_, state_, stop_.subscriber)),
        20s);
  }

  // Gives a task without a value the result true. The task is taken by value, so it lives in this
  // coroutine's frame for as long as it runs.
  static boost::asio::awaitable<bool> as_bool(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  test::AgentHarness harness_;
  CloseBroadcast stop_;
  // Made by harness_, which therefore has to stay declared above it: members are initialized in
  // the order of their declaration.
  std::shared_ptr<IceAgentState> state_ = harness_.make_state();
  std::shared_ptr<net::Net> network_ = std::make_shared<net::SystemNet>();
};

TEST_F(GatherAgainstCoturn, TheStunServiceGivesTheMappedAddress) {
  harness_.run().run(as_bool(gather_candidates_srflx({stun_url()}, {NetworkType::Udp4}, 0, 0,
                                                     network_, state_, stop_.subscriber)));
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u) << server_->log();
  const Candidate& candidate = *candidates[0];
  // Read from the candidate's own socket, because the system picks the port. There is no address
  // translation on loopback, so the mapped port must equal this one, while the related address is
  // the wildcard the socket was bound to.
  const SocketAddr socket = *candidate.conn()->local_addr();
  EXPECT_EQ(candidate.candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(candidate.network_type(), NetworkType::Udp4);
  EXPECT_EQ(candidate.address(), "127.0.0.1");
  EXPECT_EQ(candidate.port(), socket.port);
  EXPECT_EQ(candidate.related_address(), (RelatedAddress{"0.0.0.0", socket.port}));
}

TEST_F(GatherAgainstCoturn, RelaysOverUdpAndOverTcpAreUdp4Candidates) {
  gather_relay({turn_url("udp", "alice"), turn_url("tcp", "bob")});
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 2u) << server_->log();
  std::vector<RelatedAddress> related;
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate->candidate_type(), CandidateType::Relay);
    // The network type describes the relayed address, which carries UDP in both cases, and not the
    // transport used to reach the server.
    EXPECT_EQ(candidate->network_type(), NetworkType::Udp4);
    EXPECT_EQ(candidate->address(), "127.0.0.1");
    // A port within the server's relay range shows that the address is the allocated one and not
    // that of the local socket.
    EXPECT_GE(candidate->port(), server_->min_relay_port());
    EXPECT_LE(candidate->port(), server_->max_relay_port());
    ASSERT_TRUE(candidate->related_address());
    related.push_back(*candidate->related_address());
  }
  std::ranges::sort(related, {}, &RelatedAddress::address);
  // Over UDP the socket bound on 0.0.0.0; over TCP the local side of the stream.
  EXPECT_EQ(related[0].address, "0.0.0.0");
  EXPECT_EQ(related[1].address, "127.0.0.1");
  EXPECT_NE(related[0].port, 0);
  EXPECT_NE(related[1].port, 0);
  // The related address must be the near end of the stream; the server's port here would mean that
  // the far end was taken.
  EXPECT_NE(related[1].port, server_->port());
}

TEST_F(GatherAgainstCoturn, AnIpv6RelayOverTcpIsAUdp6Candidate) {
  // Replaces the server from SetUp() with one on IPv6. SetUp() listed only the first server's
  // secret, so the new one is added by hand, and the URL is made after the swap to get the new
  // address.
  auto server = zb::test::CoturnProcess::start(true);
  ASSERT_TRUE(server) << server.error().cause();
  server_ = std::move(*server);
  secrets_.push_back(server_->secret());
  const IceUrl url = turn_url("tcp", "heidi");
  // The host is kept without the brackets it has in URL text.
  ASSERT_EQ(url.host, "::1");
  gather_relay({url});
  const auto candidates = filed();
  ASSERT_EQ(candidates.size(), 1u) << server_->log();
  EXPECT_EQ(candidates[0]->network_type(), NetworkType::Udp6);
  EXPECT_EQ(candidates[0]->address(), "::1");
  ASSERT_TRUE(candidates[0]->related_address());
  EXPECT_EQ(candidates[0]->related_address()->address, "::1");
}

TEST_F(GatherAgainstCoturn, TurnsIsRefusedWithoutConnecting) {
  const IceUrl turns = turn_url("tcp", "carol", "turns");
  gather_relay({turns});
  EXPECT_TRUE(filed().empty());
  // The warning includes the URL as display() writes it, so the search in TearDown() also checks
  // that this form does not show the password.
  EXPECT_EQ(capture_.lines_at(LogLevel::Warn),
            std::vector<std::string>{
                "[controlled]: Unable to handle URL in gather_candidates_relay " +
                turns.display()});
}

// A listener whose accept queue is full: its next connection attempt gets no answer.
class StuffedListener {
 public:
  StuffedListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = sizeof(address);
    // The order matters: the port is left at zero for the system to choose, and only getsockname()
    // after the bind writes the chosen port into the address, which the fillers below then connect
    // to.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(address.sin_port);
    // On Linux a backlog of 0 still admits one connection, so one filler takes that place and a
    // second makes sure the queue is full.
    for (int k = 0; k < 2; ++k) {
      // Nonblocking, because a connect that gets no answer would otherwise hold up the
      // constructor. The descriptors stay open until the destructor, as the fillers have to keep
      // the queue full for the whole test.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~StuffedListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(GatherAgainstCoturn, ATcpServerThatNeverAcceptsRunsOutAfterFiveSeconds) {
  const StuffedListener listener;
  IceUrl url = turn_url("tcp", "dave");
  // Only the port changes; host and credential stay valid, so the connection is the one thing that
  // can fail.
  url.port = listener.port();
  auto run =
      harness_.start(gather_candidates_relay({url}, network_, state_, stop_.subscriber));
  // Virtual time stops 1ms short of the limit and then reaches it exactly, 4999 + 1 = 5000, which
  // pins the timeout from both sides without a real wait.
  harness_.run().advance(4999ms);
  EXPECT_FALSE(run.done());
  harness_.run().advance(1ms);
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(filed().empty());
  EXPECT_EQ(capture_.lines_at(LogLevel::Warn),
            std::vector<std::string>{"TURN TCP connection failed: no connection within 5 seconds"});
}

// A whole relay-only run on an agent: the server without a user name costs its own candidate.
TEST_F(GatherAgainstCoturn, AServerWithoutUserNameIsSkippedAndTheRunWaitsForTheRest) {
  IceAgentConfig config;
  config.net = network_;
  config.multicast_dns_mode = MdnsMode::Disabled;
  config.candidate_types = {CandidateType::Relay};
  IceUrl nameless = turn_url("tcp", "erin");
  nameless.username.clear();
  // The faulty entry stands between two good ones, so a run that stopped at the first error would
  // lose the last relay.
  config.urls = {turn_url("udp", "frank"), nameless, turn_url("tcp", "grace")};
  IceAgent agent = test::value_of(
      harness_.run().run(create_ice_agent(std::move(config), harness_.context())));
  test::Recorder<CandidateItem> seen;
  // Installed before gathering starts, since events without a handler are lost.
  set_on_candidate(agent, test::recording_candidate_handler(seen, harness_.clock()));
  ASSERT_TRUE(harness_.run().run(gather_candidates(agent)));
  // Gathering goes on after gather_candidates() has returned, so the test waits for the null item
  // that marks the end. List and clock are passed as parameters to keep them valid across the
  // suspensions.
  harness_.run().run([](std::shared_ptr<std::vector<CandidateItem>> seen,
                        const MonotonicClock& clock) -> boost::asio::awaitable<bool> {
    // Polled on the steady clock: the agent's own clock stands still.
    while (std::ranges::find(*seen, nullptr) == seen->end()) co_await clock.sleep_for(10ms);
    co_return true;
  }(seen.seen, SteadyClock::instance()), 20s);
  // Polling stops when the marker is seen, so a marker sent too early would leave fewer than three
  // items. This check also guards the two accesses below, which need real candidates there.
  ASSERT_EQ(seen.seen->size(), 3u) << "the marker comes after both candidates\n"
                                   << server_->log();
  EXPECT_EQ((*seen.seen)[0]->candidate_type(), CandidateType::Relay);
  EXPECT_EQ((*seen.seen)[1]->candidate_type(), CandidateType::Relay);
  EXPECT_EQ(agent.gathering_state->load(), GatheringState::Complete);
  EXPECT_EQ(capture_.lines_at(LogLevel::Error),
            std::vector<std::string>{"[controlled]:Failed to gather relay candidates: "
                                     "ErrUsernameEmpty"});
  (void)harness_.run().run(close_agent(agent));
}

// Two agents with nothing but relay candidates, in real time.
enum class Transport { Udp, Tcp };

class AgentsThroughCoturn : public CoturnFixture,
                            public ::testing::WithParamInterface<Transport> {
 protected:
  void TearDown() override {
    // An agent that was never created has no state and is skipped, as after a failure early in the
    // test. The agents close while runtime_ can still run them.
    for (IceAgent* agent : {&a_, &b_}) {
      if (agent->state) (void)runtime_.run(close_agent(*agent));
    }
    CoturnFixture::TearDown();
  }

  IceAgent relay_only(bool controlling, std::string_view name) {
    IceAgentConfig config;
    config.net = network_;
    config.multicast_dns_mode = MdnsMode::Disabled;
    config.candidate_types = {CandidateType::Relay};
    config.is_controlling = controlling;
    config.urls = {turn_url(GetParam() == Transport::Tcp ? "tcp" : "udp", name)};
    return test::value_of(runtime_.run(create_ice_agent(std::move(config), context_)));
  }

  // Gathers and gives the candidates' attribute texts, once the end marker has come.
  std::vector<std::string> gather_texts(IceAgent& agent) {
    auto texts = std::make_shared<std::vector<std::string>>();
    // Room for one signal lets the handler finish its send even before the receive below has
    // begun. Both objects are shared with the handler, because it stays installed after this
    // function returns.
    auto ended = std::make_shared<Channel<Signal>>(1);
    set_on_candidate(agent, [texts, ended](CandidateItem item) -> boost::asio::awaitable<void> {
      if (item) {
        texts->push_back(item->marshal());
      } else {
        (void)co_await ended->sender.send(Signal{});
      }
    });
    // The result only says that gathering has started; the signal says that it has ended and that
    // the texts are complete.
    EXPECT_TRUE(runtime_.run(gather_candidates(agent)));
    EXPECT_TRUE(runtime_.run(ended->receiver.receive(), 20s));
    return *texts;
  }

  void learn(IceAgent& agent, const std::vector<std::string>& texts) {
    // Candidates cross over as text, as they would between two separate programs, so writing and
    // parsing are covered along with the connection.
    for (const std::string& text : texts) {
      auto candidate = test::value_of(unmarshal_candidate(text, context_));
      EXPECT_EQ(candidate->candidate_type(), CandidateType::Relay);
      runtime_.run(add_remote_candidate(agent, std::move(candidate)));
    }
  }

  test::DrivenRunTime runtime_;
  CandidateContext context_{&SteadyClock::instance(), &SystemRandom::instance()};
  std::shared_ptr<net::Net> network_ = std::make_shared<net::SystemNet>();
  IceAgent a_, b_;
};

TEST_P(AgentsThroughCoturn, ConnectAndCarryDatagramsBothWays) {
  using namespace boost::asio::experimental::awaitable_operators;
  a_ = relay_only(true, "alice");
  b_ = relay_only(false, "bob");
  const auto a_texts = gather_texts(a_);
  const auto b_texts = gather_texts(b_);
  ASSERT_EQ(a_texts.size(), 1u) << server_->log();
  ASSERT_EQ(b_texts.size(), 1u) << server_->log();
  learn(a_, b_texts);
  learn(b_, a_texts);

  const auto [a_ufrag, a_pwd] = runtime_.run(local_credentials(a_));
  const auto [b_ufrag, b_pwd] = runtime_.run(local_credentials(b_));
  // Only the receivers move into the connect calls. The senders stay in these locals for the rest
  // of the test, and nothing is sent on them.
  Channel<Signal> a_cancel(1), b_cancel(1);
  // Both sides have to run at the same time, because each needs the other's answers; one after the
  // other, the first would wait until the limit. Each call gets the credentials of the opposite
  // agent.
  auto [a_conn, b_conn] = runtime_.run(
      connect_controlling(a_, std::move(a_cancel.receiver), b_ufrag, b_pwd) &&
          connect_controlled(b_, std::move(b_cancel.receiver), a_ufrag, a_pwd),
      20s);
  ASSERT_TRUE(a_conn && b_conn);
  // Both ends of the selected pair are checked on both agents, so a direct path over loopback
  // cannot pass for a relayed one.
  for (const IceAgentConn* conn : {a_conn->get(), b_conn->get()}) {
    const auto pair = conn->load_selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local->candidate_type(), CandidateType::Relay);
    EXPECT_EQ(pair->remote->candidate_type(), CandidateType::Relay);
  }

  // Each datagram goes one way and comes back with its first byte changed.
  int echoed = 0;
  for (int k = 0; k < 100; ++k) {
    std::vector<std::uint8_t> datagram(1000, static_cast<std::uint8_t>(k));
    datagram[1] = static_cast<std::uint8_t>(k >> 8);
    // For k = 5 the datagram starts 05 00 05. The second agent flips the first byte and sends FA
    // 00 05 back; the first flips its own copy the same way and compares all 1000 bytes. Thus the
    // datagram as it was sent would not pass for the answer.
    const bool ok = runtime_.run(
        [](IceAgentConn& a, IceAgentConn& b,
           std::vector<std::uint8_t> sent) -> boost::asio::awaitable<bool> {
          std::vector<std::uint8_t> buffer(1500);
          if (!co_await a.send(sent)) co_return false;
          auto at_b = co_await b.recv(buffer);
          if (!at_b || *at_b != sent.size()) co_return false;
          buffer[0] ^= 0xFF;
          if (!co_await b.send(std::span(buffer).first(*at_b))) co_return false;
          auto at_a = co_await a.recv(buffer);
          sent[0] ^= 0xFF;
          co_return at_a && *at_a == sent.size() &&
              std::equal(sent.begin(), sent.end(), buffer.begin());
        }(**a_conn, **b_conn, std::move(datagram)),
        5s);
    // A lost or changed datagram is only counted, so the remaining ones still run and the final
    // number shows how many came through.
    echoed += ok ? 1 : 0;
  }
  EXPECT_EQ(echoed, 100);
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentsThroughCoturn,
                         ::testing::Values(Transport::Tcp, Transport::Udp),
                         [](const auto& info) {
                           // The text becomes the end of the test's name, where googletest accepts
                           // only letters, digits and underscores.
                           return info.param == Transport::Udp ? "Udp" : "Tcp";
                         });

}  // namespace
}  // namespace zb::ice
