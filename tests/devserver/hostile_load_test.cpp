// The devserver under requests that a hostile client on the network could send: bodies over a
// route's limit, bodies that nobody may send, broken framing, connections that never finish a
// request, and more connections than the process has descriptors. Each gets its answer, the
// server's memory and log stay small, and a well-behaved client keeps being served.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/devserver_process.hpp"
#include "zb/net/http.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::uint16_t port_of(const DevserverProcess& server) {
  return static_cast<std::uint16_t>(
      std::stoi(server.origin().substr(server.origin().rfind(':') + 1)));
}

// One TLS connection that sends bytes as they are given and reads the status of the answer;
// every step has a time limit.
class RawClient {
 public:
  explicit RawClient(const DevserverProcess& server) : stream_(io_, tls_) {
    tls_.load_verify_file(server.ca_path().string());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    stream_.next_layer().connect({asio::ip::address_v4::loopback(), port_of(server)}, ec);
    if (ec) return;
    bool done = false;
    stream_.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
      done = true;
      ec = e;
    });
    run_until(done);
    connected_ = done && !ec;
  }

  bool connected() const { return connected_; }

  // Sends `bytes`; a write that the server does not take within the limit is given up.
  void send(const std::string& bytes) {
    bool done = false;
    asio::async_write(stream_, asio::buffer(bytes),
                      [&](boost::system::error_code, std::size_t) { done = true; });
    run_until(done);
  }

  // The status of the next answer; 0 when none came in time.
  unsigned status() {
    bool done = false;
    boost::system::error_code ec;
    asio::async_read_until(stream_, asio::dynamic_buffer(received_), "\r\n\r\n",
                           [&](boost::system::error_code e, std::size_t) {
                             done = true;
                             ec = e;
                           });
    run_until(done);
    if (!done || ec || !received_.starts_with("HTTP/1.1 ")) return 0;
    const unsigned status = static_cast<unsigned>(std::stoul(received_.substr(9, 3)));
    received_.erase(0, received_.find("\r\n\r\n") + 4);
    // What follows the header (a short text body) is dropped with it.
    received_.clear();
    return status;
  }

  unsigned exchange(const std::string& bytes) {
    send(bytes);
    return status();
  }

 private:
  void run_until(bool& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_for(50ms);
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::string received_;
  bool connected_ = false;
};

// A plain TCP connection that sends nothing, as an idle or slow client holds one.
struct IdleSocket {
  explicit IdleSocket(asio::io_context& io, std::uint16_t port) : socket(io) {
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  }
  // Whether the server closed the connection: a read ends at once.
  bool closed_by_server() {
    socket.non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec && ec != asio::error::would_block;
  }
  asio::ip::tcp::socket socket;
};

// Waits until every socket's closing is seen, or the patience runs out.
bool all_closed_within(std::vector<std::unique_ptr<IdleSocket>>& sockets, std::size_t from,
                       std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<bool> closed(sockets.size(), false);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (std::size_t i = from; i < sockets.size(); ++i) {
      if (!closed[i]) closed[i] = sockets[i]->closed_by_server();
      all = all && closed[i];
    }
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    ++count;
  }
  return count;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A well-behaved client: GET /health on a connection of its own.
unsigned health_status(const DevserverProcess& server) {
  auto client = net::HttpClient::build({5s, 10s});
  if (!client) return 0;
  net::WorkerRuntime runtime;
  auto reply = runtime.run(
      (*client)->send(net::HttpRequest(net::HttpMethod::get, server.origin() + "/health"), 4096));
  return reply ? reply->status : 0;
}

std::unique_ptr<DevserverProcess> start(std::vector<std::string> arguments = {}) {
  auto started = DevserverProcess::start({}, std::move(arguments));
  EXPECT_TRUE(started) << started.error().to_string();
  return started ? std::move(*started) : nullptr;
}

std::string post_header(std::string_view path, std::string_view framing) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n\r\n", path, framing);
}

constexpr std::size_t kLargeBody = 33'000'000;
// The server's growth in resident memory that the attacks below may cause at most.
constexpr std::size_t kGrowthBoundKib = 64 * 1024;

TEST(DevserverUnderHostileLoad, RefusesEachRequestFromItsHeaderOrFraming) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::string some_body(64 * 1024, 'x');
  const std::vector<Case> cases = {
      {"over the limit of a small route",
       post_header("/v2/sessions/refresh", "Content-Length: 2000000") + some_body, 413},
      {"a large body on an unknown path",
       post_header("/no/such/route", fmt::format("Content-Length: {}", kLargeBody)) + some_body,
       404},
      {"a large body on a known path with another method",
       post_header("/health", fmt::format("Content-Length: {}", kLargeBody)) + some_body, 405},
      {"a blob upload without a token",
       post_header("/v1/blobs", fmt::format("Content-Length: {}", kLargeBody)) + some_body, 401},
      {"an event without a token", post_header("/v2/events", "Content-Length: 3000000"), 401},
      {"over the upload limit with a token",
       post_header("/v1/blobs", "Authorization: Bearer x\r\nContent-Length: 99000000"), 413},
      {"a chunk over the route's limit",
       post_header("/v2/sessions/refresh", "Transfer-Encoding: chunked") + "200000\r\n" + some_body,
       413},
      {"gzip framing", post_header("/v2/sessions/refresh", "Transfer-Encoding: gzip") + "abc", 501},
      {"gzip under chunked",
       post_header("/v2/sessions/refresh", "Transfer-Encoding: gzip, chunked"), 501},
      {"a chunk size that is no number",
       post_header("/v2/sessions/refresh", "Transfer-Encoding: chunked") + "zz\r\n", 400},
      {"a length that is no number", post_header("/v2/sessions/refresh", "Content-Length: abc"),
       400},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"a header over 16 KiB",
       "GET /health HTTP/1.1\r\nX-Padding: " + std::string(20'000, 'p') + "\r\n\r\n", 431},
  };
  const auto server = start();
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(*server);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(c.bytes), c.status);
  }
  EXPECT_EQ(health_status(*server), 200u);
  // A refusal whose request had no body keeps the connection for the next request.
  RawClient client(*server);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.exchange("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 405u);
  EXPECT_EQ(client.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200u);
}

TEST(DevserverUnderHostileLoad, ManyParallelLargeBodiesWithoutATokenCostNoMemory) {
  const auto server = start();
  ASSERT_TRUE(server);
  const std::size_t before = resident_kib(server->pid());
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::string start_of_upload =
      post_header("/v1/blobs", fmt::format("Content-Length: {}", kLargeBody)) +
      std::string(256 * 1024, 'x');
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(*server));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(start_of_upload);
  }
  EXPECT_EQ(health_status(*server), 200u) << "a normal client is served meanwhile";
  for (auto& client : clients) EXPECT_EQ(client->status(), 401u);
  EXPECT_LT(resident_kib(server->pid()), before + kGrowthBoundKib);
  EXPECT_EQ(health_status(*server), 200u);
}

TEST(DevserverUnderHostileLoad, IdleConnectionsOverTheCapAreClosedAndTimeOut) {
  constexpr std::size_t kCap = 50;
  const auto server =
      start({"--max-connections", std::to_string(kCap), "--idle-timeout-ms", "3000"});
  ASSERT_TRUE(server);
  const std::size_t before = resident_kib(server->pid());
  // A client that is in before the crowd keeps its connection.
  RawClient early(*server);
  ASSERT_TRUE(early.connected());
  ASSERT_EQ(early.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200u);

  asio::io_context io;
  std::vector<std::unique_ptr<IdleSocket>> idle;
  for (std::size_t i = 0; i < 3 * kCap; ++i) {
    idle.push_back(std::make_unique<IdleSocket>(io, port_of(*server)));
  }
  // The server accepts in order: those past the cap are closed at once.
  EXPECT_TRUE(all_closed_within(idle, kCap, 1000ms));
  EXPECT_FALSE(idle.front()->closed_by_server()) << "one within the cap is still open";
  EXPECT_EQ(early.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 200u);
  EXPECT_LT(resident_kib(server->pid()), before + kGrowthBoundKib);

  // Those within the cap never finish a request and are closed when their time is up.
  EXPECT_TRUE(all_closed_within(idle, 0, 8000ms));
  EXPECT_EQ(health_status(*server), 200u);
  const std::string log = server->log();
  EXPECT_EQ(count_of(log, "connection cap reached"), 2u) << "its start and its end, once each";
  EXPECT_LT(log.size(), 16U * 1024);
}

TEST(DevserverUnderHostileLoad, RunningOutOfDescriptorsPausesAcceptingAndLogsOnce) {
  const auto server = start();
  ASSERT_TRUE(server);
  const rlimit lowered{open_descriptors(server->pid()) + 8, open_descriptors(server->pid()) + 8};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  {
    asio::io_context io;
    std::vector<std::unique_ptr<IdleSocket>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<IdleSocket>(io, port_of(*server)));
    // Long enough for a spinning accept loop to write many thousand lines.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_of(server->log(), "accept failed"), 1u);
  }
  // The crowd left: the server accepts again, and says so once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  unsigned status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = health_status(*server);
  }
  EXPECT_EQ(status, 200u);
  const std::string log = server->log();
  EXPECT_EQ(count_of(log, "accept failed"), 2u) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 16U * 1024);
}

}  // namespace
}  // namespace zb::test
