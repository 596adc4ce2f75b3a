// Our agent against aioice, an ICE agent that is not ours, on loopback: candidates exchanged as
// attribute text both ways, connecting in both roles over direct, server-reflexive and relayed
// paths through a real coturn, and datagrams echoed through aioice.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_transport.hpp"
#include "agent/gathering_run.hpp"
#include "candidate/candidate_text.hpp"
#include "candidate_test_support.hpp"
#include "net/net.hpp"
#include "net_test_support.hpp"
#include "support/coturn_process.hpp"
#include "support/python_peer.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zb::test::json_object;
using zb::test::PythonPeer;
using zb::test::text_member;

// A missing member and one of another type both read as 0, so a comparison against 0 can't tell an
// absent field from a real zero.
std::uint64_t number_member(const wire::Value& value, std::string_view key) {
  const wire::Value* member = value.find(key);
  const std::uint64_t* number = member ? member->get_if<std::uint64_t>() : nullptr;
  return number ? *number : 0;
}

// Our agent's run time, on a thread of its own, so that the test may wait for the peer's lines
// while the agent answers its checks.
class OurRunTime {
 public:
  // thread_ is the last member declared, so io_ and guard_ already exist when the thread enters
  // io_.run(). The guard keeps run() from returning while no task is pending.
  OurRunTime() : thread_([this] { io_.run(); }) {}
  ~OurRunTime() {
    // Dropping the guard alone would leave run() waiting for tasks still suspended, so stop()
    // makes it return regardless. The join has to come before the members are destroyed, because
    // the thread uses io_.
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Blocks the calling thread until the task ends on the agent's thread. Calling it from a
  // coroutine on io_ would block the only thread that can run the task, so it would end in the
  // timeout. A timeout throws without cancelling the task, and an exception from the task is
  // rethrown by get().
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("our side did not finish in time");
    }
    return future.get();
  }
  // Returns at once, leaving the test thread free to talk to the peer meanwhile. The future comes
  // from use_future, so unlike one from std::async it doesn't block when destroyed.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

// What each side gathers and which pair both should end on.
enum class Path : std::uint8_t { HostV4, HostV6, OurSrflx, OurRelayUdp, OurRelayTcp, TheirRelay };

// One case of the parameterised tests. we_control sets our role, and start_peer gives aioice the
// opposite one.
struct Row {
  Path path;
  bool we_control;
};

// The text becomes part of a gtest test name, so each value needs a distinct name of letters and
// digits. The "?" is reached only by a value outside the enum.
std::string path_name(Path path) {
  switch (path) {
    case Path::HostV4: return "HostV4";
    case Path::HostV6: return "HostV6";
    case Path::OurSrflx: return "OurSrflx";
    case Path::OurRelayUdp: return "OurRelayUdp";
    case Path::OurRelayTcp: return "OurRelayTcp";
    case Path::TheirRelay: return "TheirRelay";
  }
  return "?";
}

// Fixture holding one aioice process, one agent of ours and, for the paths that need it, a coturn.
// Its helpers run on the test thread and talk to aioice by JSON messages, while the agent's
// coroutines run on the thread of ours_. Tests take either the whole exchange from
// connect_with_peer or its steps one by one.
class AioiceInterop : public ::testing::TestWithParam<Row> {
 protected:
  // Runs after a failed assertion too, so the agent and the peer may not exist yet. The log is
  // searched last, which covers what is logged while both sides close, and this applies to every
  // test built on the fixture.
  void TearDown() override {
    if (agent_.state) (void)ours_.run(close_agent(agent_));
    if (peer_) (void)peer_->finish();
    for (const std::string& line : capture_.lines()) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in the log: " << line;
      }
    }
  }

  Path path() const { return GetParam().path; }
  bool ipv6() const { return path() == Path::HostV6; }
  std::string loopback() const { return ipv6() ? "::1" : "127.0.0.1"; }
  // Only the direct host paths do without coturn: the server-reflexive path uses it as a STUN
  // server, the relayed ones as a TURN server.
  bool needs_server() const { return path() != Path::HostV4 && path() != Path::HostV6; }

  // A failing ASSERT leaves only this helper, not the test that called it, so callers have to look
  // at HasFatalFailure or the state left behind.
  void start_server() {
    auto server = zb::test::CoturnProcess::start();
    ASSERT_TRUE(server) << server.error().cause();
    server_ = std::move(*server);
    secrets_.push_back(server_->secret());
  }

  // Starts aioice in the other role and reads its credentials and candidates.
  void start_peer(bool wrong_password = false) {
    auto peer = PythonPeer::start(ZB_AIOICE_PEER);
    ASSERT_TRUE(peer) << peer.error().cause();
    peer_ = std::move(*peer);
    // The roles must be complementary: when we control, aioice is told "controlled", and the other
    // way round.
    wire::Value::Object config{{"type", "config"},
                               {"role", GetParam().we_control ? "controlled" : "controlling"},
                               {"ip", loopback()}};
    if (wrong_password) {
      config["wrong_password"] = true;
      config["retry_max"] = std::uint64_t{2};
    }
    // Here aioice is the side that relays, so it gets the TURN credentials and is restricted to
    // its relay, while our_config leaves us with host candidates. The password joins secrets_
    // before it is handed over, so TearDown looks for it in our log.
    if (path() == Path::TheirRelay) {
      const auto credential = server_->credential("aioice");
      secrets_.push_back(credential.password);
      config["turn"] = server_->server_address();
      config["turn_username"] = credential.username;
      config["turn_password"] = credential.password;
      config["turn_transport"] = "udp";
      config["relay_only"] = true;
    }
    ASSERT_TRUE(peer_->send(wire::Value(std::move(config))));
    auto credentials = peer_->receive_type("credentials");
    ASSERT_TRUE(credentials) << credentials.error().cause();
    their_ufrag_ = text_member(*credentials, "ufrag");
    their_pwd_ = text_member(*credentials, "pwd");
    // Every message before "end" is stored as a candidate without looking at its type. The whole
    // JSON object is kept because learn_theirs compares its fields with what we parse from its
    // text.
    while (true) {
      auto message = peer_->receive();
      ASSERT_TRUE(message) << message.error().cause();
      if (text_member(*message, "type") == "end") break;
      their_candidates_.push_back(std::move(*message));
    }
  }

  // Needs server_ running for the server-reflexive and relay paths, since their URLs are built
  // from its address. Each path allows a single candidate type, so the selected pair can be
  // predicted by expected_kinds.
  IceAgentConfig our_config() {
    IceAgentConfig config;
    config.net = std::make_shared<net::SystemNet>();
    config.multicast_dns_mode = MdnsMode::Disabled;
    // Both agents talk over loopback, so loopback addresses have to be admitted as candidates.
    config.include_loopback = true;
    config.ip_filter = std::make_shared<const net::IpFilter>(test::LoopbackGathering{}.ip_filter);
    config.network_types = {ipv6() ? NetworkType::Udp6 : NetworkType::Udp4};
    config.is_controlling = GetParam().we_control;
    switch (path()) {
      case Path::OurSrflx:
        config.candidate_types = {CandidateType::ServerReflexive};
        config.urls = {test::value_of(parse_ice_url("stun:" + server_->server_address()))};
        break;
      case Path::OurRelayUdp:
      // The transport in the URL is that of the leg between our agent and coturn. The relayed
      // candidate is UDP in both cases, which is why network_types stays Udp4 and tell_peer
      // expects "udp" even for OurRelayTcp.
      case Path::OurRelayTcp: {
        config.candidate_types = {CandidateType::Relay};
        IceUrl turn = test::value_of(parse_ice_url(fmt::format(
            "turn:{}?transport={}", server_->server_address(),
            path() == Path::OurRelayTcp ? "tcp" : "udp")));
        const auto credential = server_->credential("ours");
        secrets_.push_back(credential.password);
        turn.username = credential.username;
        turn.password = credential.password;
        config.urls = {std::move(turn)};
        break;
      }
      // Covers HostV4, HostV6 and also TheirRelay, where only aioice relays.
      default:
        config.candidate_types = {CandidateType::Host};
    }
    return config;
  }

  // Gathers ours and gives their attribute texts once the end marker has come.
  std::vector<std::string> gather_ours() {
    agent_ = test::value_of(ours_.run(create_ice_agent(our_config())));
    // Shared with the handler, which stays installed in the agent after this function has
    // returned.
    auto texts = std::make_shared<std::vector<std::string>>();
    auto ended = std::make_shared<std::promise<void>>();
    // Installed before gathering starts so that no candidate is missed. An empty item is the end
    // marker; it fulfils the promise, which can be done only once, so this handler serves a single
    // gathering.
    set_on_candidate(agent_, [texts, ended](CandidateItem item) -> asio::awaitable<void> {
      if (item) {
        texts->push_back(item->marshal());
      } else {
        ended->set_value();
      }
      co_return;
    });
    auto done = ended->get_future();
    EXPECT_TRUE(ours_.run(gather_candidates(agent_)));
    // gather_candidates returning doesn't mean that the handler has seen everything. Waiting for
    // the promise also orders the handler's writes to texts on the agent's thread before the copy
    // made here.
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    return *texts;
  }

  // Hands ours to aioice, checking that it read each as we meant it.
  void tell_peer(const std::vector<std::string>& texts) {
    // The credentials go first, then the candidates one at a time, each answered by a "parsed"
    // message before the next is sent, and "end" closes the list.
    ASSERT_TRUE(peer_->send(json_object({{"type", "credentials"},
                                         {"ufrag", ours_.run(local_credentials(agent_)).first},
                                         {"pwd", ours_.run(local_credentials(agent_)).second}})));
    for (const std::string& text : texts) {
      // The expected values come from our own parser reading the same text, so the loop compares
      // two independent readings of it.
      const auto ours = test::value_of(unmarshal_candidate(text));
      ASSERT_TRUE(peer_->send(json_object({{"type", "candidate"}, {"text", text}})));
      auto parsed = peer_->receive_type("parsed");
      ASSERT_TRUE(parsed) << parsed.error().cause();
      EXPECT_EQ(text_member(*parsed, "kind"), candidate_type_text(ours->candidate_type())) << text;
      EXPECT_EQ(text_member(*parsed, "host"), ours->address()) << text;
      EXPECT_EQ(number_member(*parsed, "port"), ours->port()) << text;
      EXPECT_EQ(number_member(*parsed, "priority"), ours->priority()) << text;
      EXPECT_EQ(number_member(*parsed, "component"), ours->component()) << text;
      EXPECT_EQ(text_member(*parsed, "transport"), "udp") << text;
      EXPECT_EQ(text_member(*parsed, "foundation"), ours->foundation()) << text;
      // Without a related address a default RelatedAddress stands in, so both sides can be
      // compared by the same two lines for every candidate type.
      const auto related = ours->related_address().value_or(RelatedAddress{});
      EXPECT_EQ(text_member(*parsed, "related_address"), related.address) << text;
      EXPECT_EQ(number_member(*parsed, "related_port"), related.port) << text;
    }
    ASSERT_TRUE(peer_->send(json_object({{"type", "end"}})));
  }

  // Reads aioice's candidates into ours, checking each against the fields it was made from.
  void learn_theirs() {
    // The reverse of tell_peer: our parser's result is held against the fields aioice sent beside
    // the text, and the candidate is then given to our agent.
    for (const wire::Value& message : their_candidates_) {
      const std::string text = text_member(message, "text");
      auto theirs = unmarshal_candidate(text);
      ASSERT_TRUE(theirs) << text << ": " << theirs.error().message();
      const Candidate& read = **theirs;
      EXPECT_EQ(candidate_type_text(read.candidate_type()), text_member(message, "kind")) << text;
      EXPECT_EQ(read.address(), text_member(message, "host")) << text;
      EXPECT_EQ(read.port(), number_member(message, "port")) << text;
      EXPECT_EQ(read.priority(), number_member(message, "priority")) << text;
      EXPECT_EQ(read.foundation(), text_member(message, "foundation")) << text;
      const auto related = read.related_address().value_or(RelatedAddress{});
      EXPECT_EQ(related.address, text_member(message, "related_address")) << text;
      EXPECT_EQ(related.port, number_member(message, "related_port")) << text;
      (void)ours_.run(add_remote_candidate(agent_, std::move(*theirs)));
    }
  }

  // Started rather than run, because the connection can't complete until tell_peer has given
  // aioice our credentials and candidates. The caller collects the future afterwards.
  std::future<IceResult<std::shared_ptr<IceAgentConn>>> connect_ours() {
    auto cancel = std::make_shared<Channel<Signal>>(1);
    // The fixture keeps the channel, so its sender outlives this call and a test can cancel the
    // attempt; the receiver moves into the connect task.
    cancel_ = cancel;
    if (GetParam().we_control) {
      return ours_.start(connect_controlling(agent_, std::move(cancel->receiver), their_ufrag_,
                                             their_pwd_));
    }
    return ours_.start(
        connect_controlled(agent_, std::move(cancel->receiver), their_ufrag_, their_pwd_));
  }

  // Sends `count` datagrams of `size` bytes and counts those that come back unchanged.
  int echoed(IceAgentConn& conn, int count, std::size_t size) {
    int back = 0;
    for (int k = 0; k < count; ++k) {
      // The fill is the low byte of k and the first byte its high part, so datagrams stay distinct
      // past 256: k = 300 gives a first byte of 1 and 44 in the rest. size must be at least 1, and
      // at most the 2048 bytes of the receive buffer.
      std::vector<std::uint8_t> datagram(size, static_cast<std::uint8_t>(k));
      datagram[0] = static_cast<std::uint8_t>(k >> 8);
      // The datagram is passed as a parameter, not captured, because a coroutine keeps its
      // parameters in its frame while captures stay in the lambda object, a temporary here. An
      // echo that never comes isn't counted as a miss: recv keeps waiting and run throws after 5
      // s.
      const bool ok = ours_.run([](IceAgentConn& conn,
                                   std::vector<std::uint8_t> sent) -> asio::awaitable<bool> {
        if (!co_await conn.send(sent)) co_return false;
        std::vector<std::uint8_t> buffer(2048);
        auto got = co_await conn.recv(buffer);
        co_return got && *got == sent.size() &&
            std::equal(sent.begin(), sent.end(), buffer.begin());
      }(conn, std::move(datagram)), 5s);
      back += ok ? 1 : 0;
    }
    return back;
  }

  // The whole exchange: both gather, each reads the other's candidates, both connect. Null
  // (with the test failed) when a step fails.
  std::shared_ptr<IceAgentConn> connect_with_peer() {
    // The server comes before the peer, whose configuration may need its address and a credential.
    if (needs_server()) start_server();
    start_peer();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    EXPECT_FALSE(their_candidates_.empty()) << peer_->log();
    const auto ours = gather_ours();
    EXPECT_FALSE(ours.empty());
    learn_theirs();
    // Our side is already connecting when aioice receives our candidates, so it can answer the
    // first checks while this thread is still in tell_peer.
    auto connecting = connect_ours();
    tell_peer(ours);
    auto connected = peer_->receive_type("connected", 20s);
    EXPECT_TRUE(connected) << connected.error().cause();
    if (!connected || connecting.wait_for(20s) != std::future_status::ready) return nullptr;
    their_pair_ = std::move(*connected);
    auto conn = connecting.get();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // Gives the kinds as our agent sees them, our local one first. aioice sees the same pair
  // mirrored, so its "local" is compared with our remote kind.
  static std::pair<CandidateType, CandidateType> expected_kinds(Path path) {
    switch (path) {
      case Path::OurSrflx: return {CandidateType::ServerReflexive, CandidateType::Host};
      case Path::OurRelayUdp:
      case Path::OurRelayTcp: return {CandidateType::Relay, CandidateType::Host};
      case Path::TheirRelay: return {CandidateType::Host, CandidateType::Relay};
      default: return {CandidateType::Host, CandidateType::Host};
    }
  }

  // Members are destroyed in reverse order: the agent goes before the run time it works on, then
  // the peer and the server, with the log capture last.
  test::DiagnosticCapture capture_{LogLevel::Warn};
  std::unique_ptr<zb::test::CoturnProcess> server_;
  std::unique_ptr<PythonPeer> peer_;
  OurRunTime ours_;
  IceAgent agent_;
  std::shared_ptr<Channel<Signal>> cancel_;
  std::string their_ufrag_, their_pwd_;
  std::vector<wire::Value> their_candidates_;
  wire::Value their_pair_;  // aioice's "connected" message
  std::vector<std::string> secrets_;
};

TEST_P(AioiceInterop, ConnectsAndEchoes) {
  const auto conn = connect_with_peer();
  ASSERT_TRUE(conn);
  const auto [local_kind, remote_kind] = expected_kinds(path());
  const auto pair = conn->load_selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local->candidate_type(), local_kind);
  EXPECT_EQ(pair->remote->candidate_type(), remote_kind);
  EXPECT_EQ(agent_.state->connection_state.load(), IceConnectionState::Connected);
  EXPECT_EQ(text_member(their_pair_, "local"), candidate_type_text(remote_kind));
  EXPECT_EQ(text_member(their_pair_, "remote"), candidate_type_text(local_kind));

  EXPECT_EQ(echoed(*conn, 100, 1000), 100) << peer_->log();
}

// Each of the six paths runs in both roles, twelve cases in all, with names such as
// OurRelayTcpWeControl.
INSTANTIATE_TEST_SUITE_P(
    Paths, AioiceInterop,
    ::testing::Values(Row{Path::HostV4, true}, Row{Path::HostV4, false}, Row{Path::HostV6, true},
                      Row{Path::HostV6, false}, Row{Path::OurSrflx, true},
                      Row{Path::OurSrflx, false}, Row{Path::OurRelayUdp, true},
                      Row{Path::OurRelayUdp, false}, Row{Path::OurRelayTcp, true},
                      Row{Path::OurRelayTcp, false}, Row{Path::TheirRelay, true},
                      Row{Path::TheirRelay, false}),
    [](const auto& info) {
      return path_name(info.param.path) + (info.param.we_control ? "WeControl" : "TheyControl");
    });

// aioice signs its checks with a wrong password for our side: we answer none of them.
class AioiceWrongPassword : public AioiceInterop {};

// Takes the steps of connect_with_peer singly, since that helper waits for "connected" and here
// aioice has to report "failed".
TEST_P(AioiceWrongPassword, GetsNoAnswerAndFails) {
  start_peer(true);
  const auto ours = gather_ours();
  learn_theirs();
  auto connecting = connect_ours();
  tell_peer(ours);
  auto failed = peer_->receive_type("failed", 30s);
  ASSERT_TRUE(failed) << failed.error().cause();
  EXPECT_EQ(text_member(*failed, "error"), "ICE negotiation failed");

  std::size_t refused = 0;
  for (const std::string& line : capture_.lines_at(LogLevel::Warn)) {
    if (line.find("discard message from") != std::string::npos &&
        line.find("MESSAGE-INTEGRITY") != std::string::npos) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u) << ::testing::PrintToString(capture_.lines());
  // Counts the peer-reflexive candidates on the agent's thread, holding the lock of the remote
  // candidate map while it walks the lists.
  const auto remotes = ours_.run([](IceAgentState& state) -> asio::awaitable<std::size_t> {
    const auto guard = co_await state.remote_candidates.lock.acquire();
    std::size_t prflx = 0;
    for (const auto& [type, list] : state.remote_candidates.value) {
      for (const auto& candidate : list) {
        prflx += candidate->candidate_type() == CandidateType::PeerReflexive ? 1 : 0;
      }
    }
    co_return prflx;
  }(*agent_.state));
  EXPECT_EQ(remotes, 0u) << "no peer-reflexive candidate from a refused check";
  (void)cancel_->sender.try_send(Signal{});
  // Our own attempt was still pending; the signal just sent has to end it. Only that it ends is
  // checked, not its result.
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Roles, AioiceWrongPassword,
                         ::testing::Values(Row{Path::HostV4, true}, Row{Path::HostV4, false}),
                         [](const auto& info) {
                           return std::string(info.param.we_control ? "WeControl" : "TheyControl");
                         });

// A long session: both sides stay connected, aioice's consent checks are answered, our
// keepalives go out every 2 s, and a datagram still echoes at the end. Its length comes from
// ZB_ICE_SOAK_SECONDS: a few seconds in the default run, a minute under the soak label.
class AioiceSession : public AioiceInterop {
 protected:
  static std::chrono::seconds session_length() {
    const char* given = std::getenv("ZB_ICE_SOAK_SECONDS");
    return std::chrono::seconds(given ? std::atoi(given) : 5);
  }
};

TEST_P(AioiceSession, StaysConnected) {
  const auto conn = connect_with_peer();
  ASSERT_TRUE(conn);
  const auto length = session_length();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::int64_t> keepalives;
  auto next_datagram = started;
  while (std::chrono::steady_clock::now() - started < length) {
    // Polled every 100 ms and stored when it changes; 0 means that no keepalive has gone out yet.
    // The stored values are the agent's own timestamps, so the polling step adds nothing to the
    // gaps measured below.
    const std::int64_t keepalive = agent_.state->last_keepalive_at.load();
    if (keepalive != 0 && (keepalives.empty() || keepalives.back() != keepalive)) {
      keepalives.push_back(keepalive);
    }
    ASSERT_EQ(agent_.state->connection_state.load(), IceConnectionState::Connected);
    if (std::chrono::steady_clock::now() >= next_datagram) {
      ASSERT_EQ(echoed(*conn, 1, 1000), 1) << peer_->log();
      // Advances from the planned time, not from now, so delays don't add up: a 5 s session sends
      // at about 0, 2 and 4 s.
      next_datagram += 2s;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(echoed(*conn, 1, 1000), 1) << "the last datagram\n" << peer_->log();
  // One keepalive per 2 s, less one for the ends of the session: 5 s asks for at least 1, 60 s for
  // at least 29.
  EXPECT_GE(keepalives.size(), static_cast<std::size_t>(length.count() / 2 - 1));
  for (std::size_t k = 1; k < keepalives.size(); ++k) {
    // Allows 500 ms of scheduling delay over the 2 s interval.
    EXPECT_LE(keepalives[k] - keepalives[k - 1], std::chrono::nanoseconds(2500ms).count());
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, AioiceSession,
                         ::testing::Values(Row{Path::HostV4, true}, Row{Path::HostV4, false}),
                         [](const auto& info) {
                           return std::string(info.param.we_control ? "WeControl" : "TheyControl");
                         });

}  // namespace
}  // namespace zb::ice
