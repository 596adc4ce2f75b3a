// The peer-program helper with small scripts: JSON lines both ways, bounded waits that fail
// with the peer's log, a peer that ends or writes no JSON, and the kill of one that never ends.

#include "support/python_peer.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

class PythonPeerTest : public ::testing::Test {
 protected:
  std::unique_ptr<PythonPeer> start(const std::string& body) {
    const auto script = folder_.path() / "peer.py";
    std::ofstream(script) << "import json, sys, time\n" << body;
    auto peer = PythonPeer::start(script);
    if (!peer) throw std::runtime_error(peer.error().cause());
    return std::move(*peer);
  }
  // Waits, at most 10 s, for the marker file that the peer makes next to its script.
  void wait_for_marker(const std::string& suffix) {
    const auto marker = folder_.path() / ("peer.py." + suffix);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }

  TempDir folder_;
};

TEST_F(PythonPeerTest, LinesGoBothWaysAndOtherTypesAreSkipped) {
  auto peer = start(
      "print(json.dumps({'type': 'hello'}), flush=True)\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps({'type': 'echo', 'got': json.loads(line)}), flush=True)\n");
  ASSERT_TRUE(peer->send(json_object({{"type", "ping"}, {"n", std::uint64_t{7}}})));
  auto echo = peer->receive_type("echo");
  ASSERT_TRUE(echo) << echo.error().cause();
  const wire::Value* got = echo->find("got");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, json_object({{"type", "ping"}, {"n", std::uint64_t{7}}}));
  EXPECT_EQ(peer->finish(), 0) << "the end of its input ends the peer";
}

TEST_F(PythonPeerTest, APeerThatSaysNothingFailsWithItsLog) {
  // The marker says that the line is in the log, however long the interpreter took to start.
  auto peer = start(
      "print('waiting for nothing', file=sys.stderr, flush=True)\n"
      "open(sys.argv[0] + '.logged', 'w').close()\n"
      "time.sleep(60)\n");
  wait_for_marker("logged");
  const auto started = std::chrono::steady_clock::now();
  const auto line = peer->receive(300ms);
  ASSERT_FALSE(line);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(line.error().cause().find("no line within 300 ms"), std::string::npos);
  EXPECT_NE(line.error().cause().find("waiting for nothing"), std::string::npos)
      << line.error().cause();
  EXPECT_EQ(peer->finish(100ms), std::nullopt) << "killed, not ended by itself";
}

TEST_F(PythonPeerTest, ALineAlreadyWaitingIsReadWithAnyLimit) {
  // Each line is written on a line of ours, and a marker file says when it is in the pipe.
  auto peer = start(
      "for line in sys.stdin:\n"
      "    print(line.strip(), flush=True)\n"
      "    open(sys.argv[0] + '.' + json.loads(line)['type'], 'w').close()\n");
  for (const auto& [type, limit] : {std::pair{"spent", 0ms}, std::pair{"short", 1ms}}) {
    SCOPED_TRACE(type);
    const wire::Value message = json_object({{"type", type}});
    ASSERT_TRUE(peer->send(message));
    wait_for_marker(type);
    const auto line = peer->receive(limit);
    ASSERT_TRUE(line) << line.error().cause();
    EXPECT_EQ(*line, message);
  }
}

TEST_F(PythonPeerTest, APeerThatEndsOrWritesNoJsonIsAFailure) {
  auto ended = start("sys.exit(3)\n");
  const auto none = ended->receive();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().cause().find("the peer ended"), std::string::npos);
  EXPECT_EQ(ended->finish(), 3);

  auto garbled = start("print('not json', flush=True)\ntime.sleep(60)\n");
  const auto bad = garbled->receive();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().cause().find("no JSON"), std::string::npos) << bad.error().cause();
}

TEST_F(PythonPeerTest, APeerStillRunningIsKilledWhenItGoes) {
  auto peer = start("time.sleep(60)\n");
  const pid_t pid = peer->pid();
  const auto started = std::chrono::steady_clock::now();
  peer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "reaped, not left behind";
}

}  // namespace
}  // namespace zb::test
