// GET /v1/calls/ice-config: with a coturn on loopback the devserver hands out its STUN and TURN
// addresses and TURN REST credentials for the calling device that the coturn accepts; without
// one the list is empty. The secret comes from a file, and a missing one, or a --turn that is
// no HOST:PORT, stops the server at start.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fstream>

#include "devserver/devserver_api.hpp"
#include "net/net.hpp"
#include "support/child_process.hpp"
#include "support/coturn_process.hpp"
#include "turn/turn_client.hpp"
#include "zb/base/base64.hpp"
#include "zb/net/runtime.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// One day, 24 * 60 * 60 seconds, which is the lifetime that the endpoint reports and adds to the
// server's clock when it sets a credential's expiry.
constexpr std::int64_t kDaySeconds = 86'400;

// Computes the TURN REST password on the test's side: the shared secret is the HMAC key, the
// username is the text, and the digest is written as padded base64. The buffer has room for the
// largest digest OpenSSL knows, while `size` receives the real length, so only SHA-1's 20 bytes
// are encoded, which gives 28 characters.
std::string hmac_sha1_base64(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &size);
  return base64_encode(std::span<const std::uint8_t>(digest.data(), size), Base64::std_padded);
}

// The secret in a file of mode 0600, as an operator would keep it.
std::filesystem::path write_secret(const TempDir& folder, std::string_view secret) {
  const std::filesystem::path path = folder.path() / "turn-secret";
  // The mode takes effect only when the file is created. The name is fixed, so a second call with
  // the same folder replaces the content, and O_TRUNC keeps a longer old secret from leaving its
  // tail behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // The secret is written without a line end, and a short write fails the test here rather than
  // later as a refused credential.
  EXPECT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ::close(fd);
  return path;
}

// An allocation on `server` with the given credential, over UDP from loopback.
asio::awaitable<Status> allocate(std::string server, std::string username, std::string password) {
  auto network = std::make_shared<ice::net::SystemNet>();
  // Port 0 lets the system choose a free local port.
  auto conn = co_await network->bind_udp({asio::ip::make_address("127.0.0.1"), 0});
  if (!conn) co_return std::unexpected(Error(conn.error()));
  ice::TurnClientSettings settings;
  // The strings came in by value, so the coroutine's frame owns them across suspensions and they
  // can be moved on from here.
  settings.turn_server = std::move(server);
  settings.username = std::move(username);
  settings.password = std::move(password);
  settings.conn = *conn;
  settings.network = network;
  auto client = co_await ice::TurnClient::create(std::move(settings));
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto listening = co_await (*client)->listen(); !listening) co_return listening;
  auto relay = co_await (*client)->allocate();
  // The client is closed before the allocation's result is looked at, so a refused allocation
  // closes it too. The allocation's error is reported first; only after a successful one does the
  // status of closing count.
  auto closed = co_await (*client)->close();
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  co_return closed;
}

// Holds one server and one session minted on it. A test calls start() first, since until then
// `server` is null and fetch() would dereference it.
class IceConfigEndpoint : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this function only, not from the test. Callers therefore
  // check HasFatalFailure() before they touch `server`. The test hooks are switched on because the
  // tests move the clock and plan faults through them.
  void start(std::optional<DevserverOptions::Turn> turn) {
    auto started = DevserverProcess::start(
        {.test_hooks = true, .data_dir = std::nullopt, .turn = std::move(turn)});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    auto minted = mint_session(*server);
    ASSERT_TRUE(minted) << minted.error().to_string();
    session = std::move(*minted);
  }

  // Sends the token that `session` holds at the time of the call, so a test that mints a new
  // session just replaces the member.
  Result<net::HttpResponse> fetch() const {
    return get(*server, "/v1/calls/ice-config", session.access_token);
  }

  // Declared before `server` and so destroyed after it: the folder with the secret file outlives
  // the process that was pointed at it.
  TempDir folder;
  std::unique_ptr<DevserverProcess> server;
  MintedSession session;
};

// Checks the credentials twice: against the formula computed here, and by a real allocation on the
// coturn that shares the secret.
TEST_F(IceConfigEndpoint, HandsOutCredentialsThatTheTurnServerAccepts) {
  auto coturn = CoturnProcess::start();
  ASSERT_TRUE(coturn) << coturn.error().to_string();
  start(DevserverOptions::Turn{(*coturn)->server_address(),
                               write_secret(folder, (*coturn)->secret())});
  ASSERT_FALSE(HasFatalFailure());
  // The server's clock, not the test's, sets the expiry.
  auto moved = post(*server, "/test-hooks/clock?advance_ms=3600000", "");
  ASSERT_TRUE(moved && moved->status == 200);
  std::int64_t server_now_ms = 0;
  // The hook answers with the new clock in milliseconds as decimal text. Were it unreadable, the
  // value would stay 0 and the upper bound on the expiry below would fail.
  std::from_chars(moved->body.data(), moved->body.data() + moved->body.size(), server_now_ms);
  auto minted = mint_session(*server);  // the first session expired with the move
  ASSERT_TRUE(minted) << minted.error().to_string();
  session = std::move(*minted);

  auto reply = fetch();
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto config = wire::read<wire::IceConfigResponse>(std::string_view(reply->body));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->ttl_seconds, 86'400u);
  ASSERT_EQ(config->ice_servers.size(), 2u);
  const std::string address = (*coturn)->server_address();
  EXPECT_EQ(config->ice_servers[0].urls, std::vector<std::string>{"stun:" + address});
  EXPECT_FALSE(config->ice_servers[0].username);
  EXPECT_FALSE(config->ice_servers[0].credential);
  const wire::IceServer& turn = config->ice_servers[1];
  // The whole list is compared, so the order counts as well: UDP comes before TCP.
  EXPECT_EQ(turn.urls, (std::vector<std::string>{"turn:" + address + "?transport=udp",
                                                 "turn:" + address + "?transport=tcp"}));
  ASSERT_TRUE(turn.username && turn.credential);

  const std::string& username = *turn.username;
  const std::size_t colon = username.find(':');
  // Must hold before the splitting below, because the position is used both to cut the string and
  // as the end of the number.
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(username.substr(colon + 1), session.device_id.to_string());
  std::int64_t expiry = 0;
  std::from_chars(username.data(), username.data() + colon, expiry);
  // The username reads `expiry:device id`, with the expiry in whole seconds. A server clock of
  // 1,700,003,600,000 ms gives 1,700,003,600 + 86,400 = 1,700,090,000.
  const std::int64_t expected = server_now_ms / 1000 + kDaySeconds;
  EXPECT_GE(expiry, expected);
  EXPECT_LE(expiry, expected + 5);  // the seconds between the hook and the request
  // The text under the HMAC is the whole username, so neither the expiry nor the device id can be
  // changed without making the password wrong.
  EXPECT_EQ(*turn.credential, hmac_sha1_base64((*coturn)->secret(), username));

  net::WorkerRuntime runtime;
  const auto allocated = runtime.run(allocate(address, username, *turn.credential));
  EXPECT_TRUE(allocated) << allocated.error().to_string() << "\n" << (*coturn)->log();
  // The check is real: a credential under another secret is refused.
  EXPECT_FALSE(runtime.run(allocate(address, username, hmac_sha1_base64("other", username))));

  // Neither the shared secret, the derived password nor the bearer token may show up in what the
  // server writes.
  const std::string log = server->log() + server->output();
  EXPECT_THAT(log, Not(HasSubstr((*coturn)->secret())));
  EXPECT_THAT(log, Not(HasSubstr(*turn.credential)));
  EXPECT_THAT(log, Not(HasSubstr(session.access_token)));
}

TEST_F(IceConfigEndpoint, WithoutATurnServerTheListIsEmpty) {
  start(std::nullopt);
  ASSERT_FALSE(HasFatalFailure());
  auto reply = fetch();
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200u);
  // Comparing the exact body also pins that the lifetime is still sent and that the list is
  // present but empty, not left out.
  EXPECT_EQ(reply->body, R"({"ice_servers":[],"ttl_seconds":86400})");
}

TEST_F(IceConfigEndpoint, TheBearerIsCheckedAndPlannedFaultsApply) {
  // No TURN server is started for this address; the endpoint still answers, as it only hands the
  // address out.
  start(DevserverOptions::Turn{"[::1]:3478", write_secret(folder, "s3cret")});
  ASSERT_FALSE(HasFatalFailure());
  // A request with no bearer at all and one with an unknown token must be refused alike.
  for (const std::optional<std::string>& bearer :
       {std::optional<std::string>(), std::optional<std::string>("not-a-token")}) {
    auto refused = get(*server, "/v1/calls/ice-config", bearer);
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_EQ(refused->status, 401u);
  }

  // An IPv6 host is bracketed.
  auto reply = fetch();
  ASSERT_TRUE(reply && reply->status == 200u);
  EXPECT_THAT(reply->body, HasSubstr(R"({"urls":["stun:[::1]:3478"]})"));
  EXPECT_THAT(reply->body, HasSubstr(R"("turn:[::1]:3478?transport=tcp")"));

  ASSERT_TRUE(post(*server, "/test-hooks/next-response?status=503&path=/v1/calls/ice-config", ""));
  // The bearer is valid here, so the 503 comes from the planned response and not from the token
  // check.
  auto unavailable = fetch();
  ASSERT_TRUE(unavailable) << unavailable.error().to_string();
  EXPECT_EQ(unavailable->status, 503u);

  ASSERT_TRUE(post(*server,
                   "/test-hooks/next-response?fault=stall_mid_body&path=/v1/calls/ice-config", ""));
  // A client of its own, with a total limit of one second, keeps the wait for the stalled body
  // short.
  auto client = net::HttpClient::build({std::chrono::seconds(5), std::chrono::seconds(1)});
  ASSERT_TRUE(client);
  net::HttpRequest request(net::HttpMethod::get, server->origin() + "/v1/calls/ice-config");
  request.set_bearer_token(session.access_token);
  net::WorkerRuntime runtime;
  auto stalled = runtime.run((*client)->send(std::move(request), 64 * 1024));
  // The client gives up after its total time-out, as for any endpoint.
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().to_string(), HasSubstr("within"));
}

// Runs the binary directly as a child process, because here the expected outcome is an exit and
// not a server that is ready for requests.
TEST(DevserverTurnOptions, ARefusedTurnSettingStopsTheServerAtStart) {
  TempDir folder;
  const std::filesystem::path secret = folder.path() / "secret";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before any child reads it.
  std::ofstream(secret) << "s3cret\n";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // The unreadable file is a directory, which exists but cannot be read as a file. The bare IPv6
  // case is refused because without brackets the last colon could belong to the address as well as
  // to the port.
  const std::vector<Case> cases = {
      {"missing_file",
       {"--turn", "127.0.0.1:3478", "--turn-secret-file", (folder.path() / "none").string()},
       "--turn-secret-file"},
      {"unreadable_file",
       {"--turn", "127.0.0.1:3478", "--turn-secret-file", folder.path().string()},
       "--turn-secret-file"},
      {"no_port",
       {"--turn", "127.0.0.1", "--turn-secret-file", secret.string()},
       "--turn `127.0.0.1` is not HOST:PORT"},
      {"port_zero",
       {"--turn", "127.0.0.1:0", "--turn-secret-file", secret.string()},
       "is not HOST:PORT"},
      {"bare_ipv6",
       {"--turn", "::1:3478", "--turn-secret-file", secret.string()},
       "is not HOST:PORT"},
      {"no_secret_file", {"--turn", "127.0.0.1:3478"}, "come together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name becomes part of the data folder and output file names, so names must be
    // unique and fit for a path.
    std::vector<std::string> argv = {ZB_DEVSERVER_PATH, "--port", "0", "--data-dir",
                                     (folder.path() / ("data-" + c.name)).string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess server(argv, {}, folder.path() / (c.name + ".out"));
    ASSERT_TRUE(server.started());
    // A server that accepted the setting would keep running and not give exit code 2 within the
    // ten seconds.
    EXPECT_EQ(server.wait_for(std::chrono::seconds(10)), 2);
    EXPECT_THAT(server.output(), HasSubstr(c.message));
    EXPECT_THAT(server.output(), HasSubstr("usage: zembrik-devserver"));
    EXPECT_THAT(server.output(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace zb::test
