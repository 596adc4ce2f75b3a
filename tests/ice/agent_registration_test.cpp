/*
 * Registers local and remote candidates on an agent state and checks what follows: filing by
 * network type, pairing with the other side, the announcement and the start of a receive task. The
 * first group of tests uses a recording connection and looks directly at the state's lists and the
 * checklist. Without the agent's routines, announcements stay in the harness's receiver until a
 * test takes them, and a full channel holds registrations back. The last group binds real loopback
 * sockets and watches the packet buffer, as reading begins only when the start signal is dropped.
 */
#include "agent/agent_registration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent_test_support.hpp"
#include "net/udp_conn.hpp"

namespace zb::ice {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::DiagnosticCapture;

using test::socket_address;

// The related port is fixed at 9, so two candidates from the same address and port differ in
// nothing but the related address passed in.
std::shared_ptr<Candidate> srflx(const CandidateContext& context, const std::string& ip,
                                 std::uint16_t port, const std::string& related) {
  SrflxCandidateParams params{test::CandidateFixture::params("udp", ip, port), related, 9};
  return test::value_of(new_server_reflexive_candidate(std::move(params), context));
}

// state_ is null until prepare has run, so each test or SetUp calls that first.
class RegistrationTest : public ::testing::Test {
 protected:
  // With routines, announcements reach the installed handler. Without them nobody drains the
  // channel, and the test takes each item itself through receivers().
  void prepare(bool with_routines) { state_ = harness_.make_state({}, with_routines); }

  IceResult<void> add_local(const std::shared_ptr<Candidate>& candidate) {
    return harness_.finish(add_local_candidate(state_, candidate));
  }
  void add_remote(const std::shared_ptr<Candidate>& candidate) {
    harness_.finish(register_remote_candidate(*state_, candidate));
  }
  // Gives raw pointers in checklist order, so comparisons are by identity and also cover the order
  // of pairing.
  std::vector<std::pair<Candidate*, Candidate*>> pairs() const {
    std::vector<std::pair<Candidate*, Candidate*>> made;
    for (const auto& pair : state_->agent_conn->checklist.value) {
      made.emplace_back(pair->local.get(), pair->remote.get());
    }
    return made;
  }
  std::shared_ptr<Candidate> find(NetworkType type, const SocketAddr& where) {
    return harness_.finish(find_remote_candidate(*state_, type, where));
  }

  AgentHarness harness_;
  std::shared_ptr<test::RecordingConn> socket_ = std::make_shared<test::RecordingConn>();
  std::shared_ptr<IceAgentState> state_;
};

TEST_F(RegistrationTest, ADuplicateLocalCandidateIsClosedAndGoesNoFurther) {
  prepare(true);
  test::Recorder<CandidateItem> announced;
  test::install(state_->on_candidate_handler,
                test::recording_candidate_handler(announced, harness_.clock()));
  // The remote is there first, so each local candidate that gets filed would make a pair; a count
  // of one then shows that the duplicate was never paired.
  add_remote(harness_.remote_host("10.0.0.2", 6000));
  const auto first = harness_.local_on(socket_, "10.0.0.1", 5000);
  const auto duplicate = harness_.local_on(socket_, "10.0.0.1", 5000);

  EXPECT_TRUE(add_local(first));
  // A duplicate is no error for the caller: the call succeeds although the candidate is dropped.
  EXPECT_TRUE(add_local(duplicate));
  harness_.run().settle();

  EXPECT_EQ(state_->local_candidates.value[NetworkType::Udp4],
            std::vector<std::shared_ptr<Candidate>>{first});
  EXPECT_EQ(pairs().size(), 1u);
  EXPECT_EQ(*announced.seen, std::vector<CandidateItem>{first});
  // The duplicate is closed, while the first, built on the same connection object, must stay open.
  EXPECT_FALSE(duplicate->close_signal()->sender);
  EXPECT_TRUE(first->close_signal()->sender);
}

TEST_F(RegistrationTest, CandidatesPairOnlyWithTheOtherSidesOfTheirNetworkTypeInOrder) {
  prepare(false);
  const auto v4 = harness_.remote_host("10.0.0.2", 6000);
  const auto v6a = harness_.remote_host("fd00::2", 6000);
  const auto v6b = harness_.remote_host("fd00::3", 6000);
  for (const auto& remote : {v4, v6a, v6b}) add_remote(remote);
  EXPECT_TRUE(pairs().empty());

  const auto local6 = harness_.local_on(socket_, "fd00::1", 5000);
  // Started and not finished, so the pairs can be checked while the announcement still waits to be
  // taken.
  auto task = harness_.start(add_local_candidate(state_, local6));
  const std::vector<std::pair<Candidate*, Candidate*>> expected{{local6.get(), v6a.get()},
                                                                {local6.get(), v6b.get()}};
  // The IPv4 remote is left out, and the two IPv6 ones appear in the order they were added.
  EXPECT_EQ(pairs(), expected);
  EXPECT_TRUE(harness_.receivers()->candidate.try_receive().has_value());
  harness_.run().settle();
  EXPECT_TRUE(task.done());

  // A remote equal to a known one adds nothing; one that differs in its related address alone
  // is new and pairs with the local candidate of its type.
  add_remote(harness_.remote_host("fd00::2", 6000));
  EXPECT_EQ(pairs().size(), 2u);
  const auto local4 = harness_.local_on(socket_, "10.0.0.1", 5000);
  // Written straight into the list, bypassing registration: no pair with the known IPv4 remote, no
  // announcement and no receive task. Any IPv4 pair from here on comes from a remote being added.
  state_->local_candidates.value[NetworkType::Udp4].push_back(local4);
  add_remote(srflx(harness_.context(), "203.0.113.5", 7000, "10.0.0.8"));
  add_remote(srflx(harness_.context(), "203.0.113.5", 7000, "10.0.0.8"));
  add_remote(srflx(harness_.context(), "203.0.113.5", 7000, "10.0.0.9"));
  // The plain host plus the two distinct related addresses make three; the repeated one is not
  // filed.
  EXPECT_EQ(state_->remote_candidates.value[NetworkType::Udp4].size(), 3u);
  // Two IPv6 pairs from before, plus one for each of the two new remotes.
  EXPECT_EQ(pairs().size(), 4u);
}

TEST_F(RegistrationTest, TheLookupComparesTheStandardAddressTextAndThePort) {
  prepare(false);
  // The near misses are added ahead of the wanted candidate, so a lookup that ignored the port
  // would return the wrong one.
  const auto wrong_port = harness_.remote_host("192.0.2.1", 5001);
  const auto v6 = harness_.remote_host("2001:db8::1", 5000);
  const auto wanted = harness_.remote_host("192.0.2.1", 5000);
  for (const auto& remote : {wrong_port, v6, wanted}) add_remote(remote);

  EXPECT_EQ(find(NetworkType::Udp4, socket_address("192.0.2.1", 5000)), wanted);
  EXPECT_EQ(find(NetworkType::Udp4, socket_address("192.0.2.1", 5002)), nullptr);
  // The network type picks the list to search, so a matching address under another type is not
  // found.
  EXPECT_EQ(find(NetworkType::Udp6, socket_address("192.0.2.1", 5000)), nullptr);
  // The long spelling parses to the same address and is written back in its short form, so it
  // matches.
  EXPECT_EQ(find(NetworkType::Udp6, socket_address("2001:db8:0:0:0:0:0:1", 5000)), v6);
  EXPECT_EQ(find(NetworkType::Tcp4, socket_address("192.0.2.1", 5000)), nullptr);
}

TEST_F(RegistrationTest, ACandidateWithoutAConnectionIsLoggedAndStillAnnounced) {
  prepare(false);
  const DiagnosticCapture capture(LogLevel::Error);
  const auto bare = harness_.remote_host("10.0.0.1", 5000);
  auto task = harness_.start(add_local_candidate(state_, bare));
  // The missing connection only costs the receive task; filing and announcing go on, and the
  // caller sees no error.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[controlled]: Can't start due to conn is_none"});
  EXPECT_EQ(harness_.receivers()->candidate.try_receive(), bare);
  harness_.run().settle();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(state_->local_candidates.value[NetworkType::Udp4].size(), 1u);
}

TEST_F(RegistrationTest, AnnouncementsWaitForRoomAndKeepTheRegistrationOrder) {
  prepare(false);
  std::vector<std::shared_ptr<Candidate>> locals;
  std::vector<test::Started<IceResult<void>>> tasks;
  for (std::uint16_t port = 5000; port < 5003; ++port) {
    locals.push_back(harness_.local_on(socket_, "10.0.0.1", port));
    // The ports differ, so none of these is a duplicate of another, and each call gets as far as
    // its announcement.
    tasks.push_back(harness_.start(add_local_candidate(state_, locals.back())));
  }
  // All three are filed; only the first announcement found room.
  EXPECT_EQ(state_->local_candidates.value[NetworkType::Udp4].size(), 3u);
  // The channel has room for one item. The other two calls stay suspended in their announcement,
  // though their candidates are already filed.
  EXPECT_TRUE(tasks[0].done());
  EXPECT_FALSE(tasks[1].done());
  EXPECT_FALSE(tasks[2].done());

  auto& channel = harness_.receivers()->candidate;
  for (std::size_t k = 0; k < locals.size(); ++k) {
    const auto item = channel.try_receive();
    ASSERT_TRUE(item.has_value()) << k;
    EXPECT_EQ(*item, locals[k]);
    // Taking an item frees the slot, and the settle lets the next waiting call fill it. Without it
    // the following try_receive would come back empty.
    harness_.run().settle();
    EXPECT_TRUE(tasks[k].done());
  }
  for (auto& task : tasks) EXPECT_TRUE(task.value());
}

// Receive tasks on real loopback sockets: what a local candidate reads before and after the
// start of the checks.
class ReceiveTaskTest : public RegistrationTest {
 protected:
  void SetUp() override {
    prepare(false);
    // peer_ is set by its member initialiser, before SetUp runs, so its port is known here.
    // Datagrams from it therefore come from a registered remote.
    add_remote(harness_.remote_host("127.0.0.1", peer_->local_addr()->port));
  }

  std::shared_ptr<net::UdpConn> bind() {
    auto socket = net::UdpConn::bind(harness_.run().context().get_executor(), test::kLoopbackV4);
    if (!socket) throw std::runtime_error(socket.error().to_string());
    return *socket;
  }
  std::shared_ptr<Candidate> local_on_socket(const std::shared_ptr<net::UdpConn>& socket) {
    // The port is read back from the bound socket, so the candidate's address is the one the peer
    // can really send to.
    auto params = test::CandidateFixture::params("udp", "127.0.0.1", socket->local_addr()->port);
    params.conn = socket;
    return test::value_of(new_host_candidate({params}, harness_.context()));
  }
  // Returns void because ASSERT_TRUE cannot be used in a function that returns a value.
  void send_to(const std::shared_ptr<Candidate>& local, std::size_t size) {
    const std::vector<std::uint8_t> bytes(size, 0x17);
    ASSERT_TRUE(harness_.run().run(peer_->send_to(bytes, local->socket_address())));
  }
  // Runs real I/O until `done` holds, for at most `limit`.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = 2s) {
    // Uses real time, not the harness's clock, since the datagrams travel through the operating
    // system.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Needed in every turn: run_for returns at once on a context that stopped when it ran out of
      // work.
      harness_.run().context().restart();
      harness_.run().context().run_for(10ms);
    }
    // Asked once more, so a condition met in the last slice still counts.
    return done();
  }
  // Dropping the held value is the start signal that the waiting receive tasks react to.
  void start_checks() { state_->started_signal.value.reset(); }
  // Counts two bytes more than the payload for each packet: 3 bytes sent show as 5, and 4 show as
  // 6.
  std::size_t queued() const { return state_->agent_conn->packet_buffer.queued_bytes(); }
  void take_announcements() {
    while (harness_.receivers()->candidate.try_receive().has_value()) harness_.run().settle();
  }

  std::shared_ptr<net::UdpConn> peer_ = bind();
};

TEST_F(ReceiveTaskTest, ACandidateRegisteredBeforeTheStartReadsOnlyOnceTheChecksStart) {
  const auto socket = bind();
  const auto local = local_on_socket(socket);
  harness_.start(add_local_candidate(state_, local));
  take_announcements();
  send_to(local, 3);
  // Waits for something that must not happen, so the full 200ms always pass when the test
  // succeeds; hence the shorter limit.
  EXPECT_FALSE(run_until([&] { return queued() > 0; }, 200ms));
  start_checks();
  // The datagram sent before the start is not lost. It waited in the socket and is read now.
  EXPECT_TRUE(run_until([&] { return queued() == 5; }));
}

TEST_F(ReceiveTaskTest, ClosingBeforeTheStartEndsTheTaskWithoutARead) {
  const auto socket = bind();
  const auto local = local_on_socket(socket);
  harness_.start(add_local_candidate(state_, local));
  take_announcements();
  // The task holds a share of the connection while it lives.
  const auto shares = socket.use_count();
  EXPECT_TRUE(harness_.finish(local->close()));
  // The falling share count is the visible sign that the task has ended, with the checks still not
  // started.
  EXPECT_TRUE(run_until([&] { return socket.use_count() < shares; }));
  start_checks();
  harness_.run().settle();
  EXPECT_EQ(queued(), 0u);
}

TEST_F(ReceiveTaskTest, AfterTheStartACandidateReadsAtOnceAndSurvivesAnOversizedDatagram) {
  start_checks();
  const auto socket = bind();
  const auto local = local_on_socket(socket);
  harness_.start(add_local_candidate(state_, local));
  take_announcements();
  send_to(local, 9000);
  send_to(local, 4);
  // Only the 4-byte datagram is counted, 4 + 2. The oversized one sent before it left nothing in
  // the buffer and did not end the task.
  EXPECT_TRUE(run_until([&] { return queued() == 6; }));
  EXPECT_EQ(socket->oversized_dropped(), 1u);
  // A further datagram shows that the loop keeps reading after the drop: 7 + 2 joins the 6 already
  // queued.
  send_to(local, 7);
  EXPECT_TRUE(run_until([&] { return queued() == 6 + 9; }));
}

}  // namespace
}  // namespace zb::ice
