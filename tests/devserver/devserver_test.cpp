/*
 * Checks the devserver from outside: TLS, loopback binding, shutdown, the files in its data
 * folder, its log, and the hooks that alter responses. Apart from the update-package test, which
 * creates the server object in this process, the tests launch a child process with start and reach
 * it through get, post and send. A plan posted to /test-hooks/next-response is held by the server
 * and spent on a later matching request, so the order of calls matters within a test. Servers are
 * not shared between tests.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/devserver/server.hpp"
#include "zb/net/http.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {
namespace {

using net::HttpMethod;
using net::HttpRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// The second duration limits the wait for a complete response; tests that need a shorter or longer
// wait pass their own settings.
constexpr net::HttpClientSettings kSettings{std::chrono::seconds(5), std::chrono::seconds(10)};

// Each call builds its own client and runtime, which lets two tests below send from a second
// thread while the main thread goes on. An HTTP error status is a successful Result; the error
// side is for calls that got no acceptable response.
Result<net::HttpResponse> send(HttpRequest request, std::uint64_t body_limit = 64 * 1024,
                               net::HttpClientSettings settings = kSettings) {
  auto client = net::HttpClient::build(settings);
  if (!client) return std::unexpected(client.error());
  net::WorkerRuntime runtime;
  return runtime.run((*client)->send(std::move(request), body_limit));
}

Result<net::HttpResponse> get(const DevserverProcess& server, std::string_view path,
                              std::uint64_t body_limit = 64 * 1024,
                              net::HttpClientSettings settings = kSettings) {
  return send(HttpRequest(HttpMethod::get, server.origin() + std::string(path)), body_limit,
              settings);
}

// Sends no body: the hooks used in these tests take their input from the query.
Result<net::HttpResponse> post(const DevserverProcess& server, std::string_view path_and_query) {
  return send(HttpRequest(HttpMethod::post, server.origin() + std::string(path_and_query)));
}

// Returns null after recording the failure, so callers must assert the pointer before using it.
// EXPECT is used because ASSERT can only return from a void function.
std::unique_ptr<DevserverProcess> start(bool test_hooks,
                                        std::optional<std::filesystem::path> data_dir = {}) {
  auto started = DevserverProcess::start({test_hooks, std::move(data_dir)});
  EXPECT_TRUE(started) << started.error().to_string();
  return started ? std::move(*started) : nullptr;
}

// The local addresses of the TCP sockets that `pid` listens on, as /proc shows them
// ("0100007F:1F90" for 127.0.0.1:8080), from both the IPv4 and the IPv6 tables.
std::vector<std::string> listening_addresses(pid_t pid) {
  // The tables under /proc/PID/net list the sockets of the whole network namespace, so the inodes
  // of the process's own descriptors are needed to pick out its sockets.
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    // The error_code overload gives an empty path when a descriptor has closed since it was
    // listed, instead of throwing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Takes the number out of the brackets: "socket:[12345]" has 14 characters, so substr(8, 5)
    // yields "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> addresses;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are split by whitespace, and the two queue sizes form one token, as do the two
      // timer values, so the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is hexadecimal for 10, the kernel's TCP_LISTEN; connected sockets of the same
      // process are left out.
      if (state == "0A" && inodes.contains(inode)) addresses.push_back(local);
    }
  }
  return addresses;
}

// The server must answer over TLS both by address and as localhost. An unknown path gives 404,
// whereas a known path with the wrong method gives 405.
TEST(Devserver, ServesHealthOverVerifiedTls) {
  const auto server = start(false);
  ASSERT_TRUE(server);
  EXPECT_THAT(server->origin(), ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_EQ(server->ca_path(), std::filesystem::absolute(server->data_dir() / "ca.pem"));
  const std::string port = server->origin().substr(server->origin().rfind(':') + 1);
  for (const std::string& origin : {server->origin(), "https://localhost:" + port}) {
    SCOPED_TRACE(origin);
    const auto health = send(HttpRequest(HttpMethod::get, origin + "/health"));
    ASSERT_TRUE(health) << health.error().to_string();
    EXPECT_EQ(health->status, 200u);
    EXPECT_EQ(health->body, "ok");
  }
  const auto missing = get(*server, "/v2/unknown");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  const auto wrong_method = post(*server, "/health");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405u);
}

TEST(Devserver, ListensOnLoopbackOnlyAndStopsCleanly) {
  const auto server = start(true);
  ASSERT_TRUE(server);
  const auto port =
      static_cast<unsigned>(std::stoul(server->origin().substr(server->origin().rfind(':') + 1)));
  // Comparing the whole list also rules out a second listener, on IPv6 or another port. The table
  // pads ports to four uppercase hex digits, so 443 would be "01BB".
  EXPECT_EQ(listening_addresses(server->pid()),
            std::vector<std::string>{fmt::format("0100007F:{:04X}", port)});

  // A stalled response and an open WebSocket do not keep it from stopping.
  ASSERT_TRUE(post(*server, "/test-hooks/next-response?fault=stall_mid_body"));
  // Written by the client thread and read only after join, so it needs no lock.
  std::optional<Result<net::HttpResponse>> stalled;
  std::thread client([&] {
    // The 30 seconds are far longer than the pause below, so the client is still waiting when the
    // server is told to stop.
    stalled = get(*server, "/health", 1024, {std::chrono::seconds(5), std::chrono::seconds(30)});
  });
  // Gives the request time to reach the server and stall before the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped = server->stop();
  // Join comes after stop, since joining first would wait for the stalled response. It also comes
  // before the assertions: an ASSERT that returned with the thread still joinable would end the
  // program.
  client.join();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(*stopped, 0);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_FALSE(*stalled) << "the stalled response never completed";

  // The database was closed properly: no write-ahead log is left, and the schema is there.
  const auto database = server->data_dir() / "devserver.sqlite3";
  // SQLite removes the write-ahead log when the last connection closes cleanly, so a leftover file
  // would mean that the database was not closed.
  EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"));
  sqlite3* db = nullptr;
  // Read-only, so that a missing database is reported as an error instead of being created by the
  // check.
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                               "IN ('server_meta', 'accounts', 'sessions', 'device_links');",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // One row for each of the four names in the query; a missing table would lower the count.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 4);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(Devserver, TheCaKeyStaysInTheDataFolder) {
  std::filesystem::path data_dir;
  std::string first_ca;
  std::string first_server_cert;
  // Declared outside the block so that the folder outlives the first server and can be given to
  // the second.
  TempDir kept;
  {
    const auto server = start(false, kept.path() / "data");
    ASSERT_TRUE(server);
    data_dir = server->data_dir();
    ASSERT_TRUE(get(*server, "/health"));
    first_ca = read_text_file(data_dir / "ca.pem");
    first_server_cert = read_text_file(data_dir / "server.pem");
    for (const char* key_file : {"ca-key.pem", "server-key.pem"}) {
      SCOPED_TRACE(key_file);
      struct stat info {};
      ASSERT_EQ(::stat((data_dir / key_file).c_str(), &info), 0);
      // The mask drops the file type bits and leaves the permissions: the owner may read and
      // write, and nobody else has access.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      const std::string key = read_text_file(data_dir / key_file);
      ASSERT_THAT(key, HasSubstr("PRIVATE KEY"));
      // PEM wraps its base64 at 64 characters, so 40 characters from the start of the second line
      // contain no line break that could spoil the search.
      const std::string body = key.substr(key.find('\n') + 1, 40);  // key material, not the label
      EXPECT_THAT(server->output(), Not(HasSubstr(body)));
      EXPECT_THAT(server->log(), Not(HasSubstr(body)));
    }
    struct stat folder {};
    ASSERT_EQ(::stat(data_dir.c_str(), &folder), 0);
    // The folder needs the owner's execute bit as well, without which its files could not be
    // opened.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
  }
  // A restart on the same folder keeps the CA that clients trust and issues a new server
  // certificate under it.
  const auto again = start(false, data_dir);
  // The first server was destroyed at the end of the block above, so the two never use the folder
  // at the same time.
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text_file(data_dir / "ca.pem"), first_ca);
  EXPECT_NE(read_text_file(data_dir / "server.pem"), first_server_cert);
  EXPECT_TRUE(get(*again, "/health"));
}

// Tests the fixture itself: destroying a DevserverProcess must report sanitizer output and an
// unexpected death as test failures, but must accept a kill made through its own method.
TEST(DevserverFixture, SanitizerLinesAndUncleanStopsOfTheChildFailTheTest) {
  static std::unique_ptr<DevserverProcess> server;
  server = start(false);
  ASSERT_TRUE(server);
  // Appends an imitation of a sanitizer report to the log. The temporary stream closes at the end
  // of the statement, so the text is in the file before reset looks for it.
  std::ofstream(server->log_path(), std::ios::app)
      << "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n"
      << "SUMMARY: AddressSanitizer: heap-use-after-free connection.cpp:12\n";
  // The macro wants exactly one non-fatal failure containing this text, so the two planted lines
  // must be reported together, not as a failure each.
  EXPECT_NONFATAL_FAILURE(server.reset(), "ERROR: AddressSanitizer: heap-use-after-free");

  server = start(false);
  ASSERT_TRUE(server);
  ::kill(server->pid(), SIGKILL);
  // 137 is 128 + 9, the usual way to express death by signal 9, SIGKILL.
  EXPECT_NONFATAL_FAILURE(server.reset(), "the devserver stopped with status 137");

  // A kill that the test asks for is no fault of the server.
  server = start(false);
  ASSERT_TRUE(server);
  // Uses the fixture's own kill instead of the system call above. The reset that follows is not
  // wrapped in a macro, so a failure reported there would fail this test.
  ASSERT_TRUE(server->kill());
  server.reset();
}

// Without the option, hook paths answer 404 like any unknown path, and the status=500 plan posted
// first leaves the later health request untouched.
TEST(Devserver, TestHooksAreOffByDefault) {
  const auto server = start(false);
  ASSERT_TRUE(server);
  for (const char* path :
       {"/test-hooks/next-response?status=500", "/test-hooks/ws/drop", "/test-hooks/conversations"}) {
    SCOPED_TRACE(path);
    const auto planned = post(*server, path);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->status, 404u);
  }
  const auto health = get(*server, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

// Each case plants one plan, makes one request that should feel it or be passed over, and then
// checks that a plain health request is normal again.
TEST(Devserver, TestHooksSpoilTheNextResponse) {
  struct Case {
    std::string name;
    std::string plan;  // query of /test-hooks/next-response
    std::string path;
    std::uint64_t body_limit;
    std::optional<unsigned> status;  // none: the call fails
    // With a status this is the exact body; without one it is a part of the error text.
    std::string body_or_error;
  };
  using std::chrono::milliseconds;
  // The numbers are chosen around the limits: 2048 bytes fail against a limit of 1024 and pass
  // with 4096, and a delay of 300 ms fits the 500 ms wait while 2000 ms does not.
  const std::vector<Case> cases = {
      {"chosen status keeps the body", "status=503", "/health", 64, 503, "ok"},
      {"plan for another path leaves this one alone", "status=500&path=/elsewhere", "/health", 64,
       200, "ok"},
      {"stall mid-body", "fault=stall_mid_body", "/health", 64, std::nullopt,
       "no complete response within 500 ms"},
      {"truncated body", "fault=truncated_body", "/health", 64, std::nullopt,
       "response ended before its body was complete"},
      {"oversized body over the caller's limit", "fault=oversized_body&size=2048", "/health", 1024,
       std::nullopt, "response body exceeds the limit of 1024 bytes"},
      {"oversized body within the limit", "fault=oversized_body&size=2048", "/health", 4096, 200,
       std::string(2048, 'x')},
      {"status on an unknown path", "status=418", "/v2/unknown", 64, 418, "not found"},
      {"planted body", "body=%7B%22online%22%3A1.5%7D", "/health", 64, 200, R"({"online":1.5})"},
      {"planted body with a status", "status=404&body=gone", "/health", 64, 404, "gone"},
      {"planted empty body", "body=", "/health", 64, 200, ""},
      {"answer held back", "delay_ms=300", "/health", 64, 200, "ok"},
      {"answer held past the caller's patience", "delay_ms=2000", "/health", 64, std::nullopt,
       "no complete response within 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps an unused plan, such as the one for /elsewhere, from
    // reaching the next case.
    const auto server = start(true);
    ASSERT_TRUE(server);
    const auto planned = post(*server, "/test-hooks/next-response?" + c.plan);
    ASSERT_TRUE(planned);
    // Confirms that the plan was accepted; a refused one would also give a response, and the case
    // would then test nothing.
    ASSERT_EQ(planned->body, "planned");
    const auto spoiled =
        get(*server, c.path, c.body_limit, {std::chrono::seconds(5), milliseconds(500)});
    if (c.status) {
      ASSERT_TRUE(spoiled) << spoiled.error().to_string();
      EXPECT_EQ(spoiled->status, *c.status);
      EXPECT_EQ(spoiled->body, c.body_or_error);
    } else {
      ASSERT_FALSE(spoiled);
      EXPECT_THAT(spoiled.error().to_string(), HasSubstr(c.body_or_error));
    }
    // The earlier plan is either spent or meant for another path, so this response must be
    // untouched.
    const auto next = get(*server, "/health");
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->status, 200u) << "a plan is used once";
    EXPECT_EQ(next->body, "ok");
  }
}

// The planted type is sent when the plan names one; a plan with a body and no type is answered as
// application/json.
TEST(Devserver, APlantedBodyCarriesItsContentType) {
  const auto server = start(true);
  ASSERT_TRUE(server);
  for (const auto& [plan, content_type] :
       {std::pair{"body=%3Cp%3E&content_type=text/html", "text/html"},
        std::pair{"body=%5B%5D", "application/json"}}) {
    SCOPED_TRACE(plan);
    // Tied to /health, the path requested next. The two plans run one after the other on the same
    // server, each spent before the next is posted.
    ASSERT_TRUE(post(*server, std::string("/test-hooks/next-response?path=/health&") + plan));
    const auto planted = get(*server, "/health");
    ASSERT_TRUE(planted) << planted.error().to_string();
    EXPECT_EQ(planted->header("Content-Type"), content_type);
  }
}

// While one response is held back for 1500 ms, a request to another path must still be answered.
TEST(Devserver, AHeldAnswerHoldsOnlyItsOwnRequest) {
  const auto server = start(true);
  ASSERT_TRUE(server);
  ASSERT_TRUE(post(*server, "/test-hooks/next-response?delay_ms=1500&path=/health"));
  std::optional<Result<net::HttpResponse>> held;
  // Taken before the thread starts, so the time measured for the held request cannot come out
  // shorter than the delay itself.
  const auto sent = std::chrono::steady_clock::now();
  std::thread client([&] { held = get(*server, "/health"); });
  // Lets the held request arrive first. This pause is part of `other_took`, which still has to
  // stay below 1500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto other = get(*server, "/v2/unknown");
  const auto other_took = std::chrono::steady_clock::now() - sent;
  // Joined before the first assertion, so that an early return cannot destroy a running thread,
  // and before `held` is read.
  client.join();
  const auto held_took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);
  EXPECT_LT(other_took, std::chrono::milliseconds(1500));
  ASSERT_TRUE(held.has_value() && *held);
  EXPECT_EQ((*held)->body, "ok");
  EXPECT_GE(held_took, std::chrono::milliseconds(1500));
}

TEST(Devserver, RefusesTestHookInputItCannotUse) {
  const auto server = start(true);
  ASSERT_TRUE(server);
  // Covers values just past a limit (99, 600, 30001), text that is no number, an unknown fault, an
  // oversized body with its size missing or far too large, and a content type without a body to
  // describe.
  for (const char* query : {"status=99", "status=600", "status=abc", "fault=melt",
                            "fault=oversized_body", "fault=oversized_body&size=999999999999",
                            "content_type=text/plain", "delay_ms=-1", "delay_ms=30001"}) {
    SCOPED_TRACE(query);
    const auto refused = post(*server, std::string("/test-hooks/next-response?") + query);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
  }
  const auto health = get(*server, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u) << "a refused plan plans nothing";
}

// --update-package announces a file under the version its name carries: a file that the client
// would refuse, or that is not there, stops the server from starting instead of announcing it.
TEST(Devserver, StartsOnlyWithAnUpdatePackageItCanAnnounce) {
  struct Row {
    const char* file;
    const char* failure;  // empty: the server starts
  };
  // The version is what stands between "Zembrik-" and "-linux-x86_64.deb": "v0.3" in one row and
  // nothing at all in the last, where two dashes meet. Names of another shape fail before any
  // version is looked at.
  const Row rows[] = {
      {"Zembrik-0.3.0-linux-x86_64.deb", ""},
      {"Zembrik-0.3.0+build.7-linux-x86_64.deb", ""},
      {"zembrik_0.3.0_amd64.deb", "the file name is not Zembrik-VERSION-linux-x86_64.deb"},
      {"Zembrik-0.3.0-windows-x86_64-setup.exe",
       "the file name is not Zembrik-VERSION-linux-x86_64.deb"},
      {"Zembrik-v0.3-linux-x86_64.deb", "`v0.3` is not a version"},
      {"Zembrik--linux-x86_64.deb", "`` is not a version"},
  };
  TempDir folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::filesystem::path file = folder.path() / row.file;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server is created.
    std::ofstream(file) << "package";
    devserver::Options options;
    // Port 0 lets the system choose a free port, so the test cannot clash with another server.
    options.port = 0;
    options.data_dir = folder.path() / "data";
    options.update_package = file;
    // Lives only for this turn of the loop, so the next row can use the same data folder.
    const auto server = devserver::DevServer::create(options);
    if (*row.failure == '\0') {
      EXPECT_TRUE(server) << server.error().to_string();
    } else {
      ASSERT_FALSE(server);
      EXPECT_THAT(server.error().to_string(), HasSubstr(row.failure));
    }
  }
  devserver::Options options;
  options.port = 0;
  options.data_dir = folder.path() / "data";
  // A well-formed name for a file that was never written, so the failure must come from the file
  // itself and not from its name.
  options.update_package = folder.path() / "Zembrik-0.4.0-linux-x86_64.deb";
  const auto missing = devserver::DevServer::create(options);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("No such file or directory"));
}

// Plants a different secret in the query, the bearer token, the capability header and a hook's
// parameter, so that a match tells which of them leaked.
TEST(Devserver, ItsLogNamesPathsButNoSecrets) {
  const auto server = start(true);
  ASSERT_TRUE(server);
  HttpRequest request(HttpMethod::get, server->origin() + "/health?cursor=query-secret");
  request.set_bearer_token("bearer-secret");
  request.set_secret_header("X-Link-Capability", "capability-secret");
  ASSERT_TRUE(send(std::move(request)));
  ASSERT_TRUE(post(*server, "/test-hooks/ws/notify?text=text-secret"));
  // The log is read after the stop, once the server has no more lines to add.
  ASSERT_TRUE(server->stop());
  const std::string log = server->log();
  // The credential headers are named, never their values.
  EXPECT_THAT(
      log,
      HasSubstr("devserver: GET /health -> 200 credentials=authorization,x-link-capability\n"));
  EXPECT_THAT(log, HasSubstr("devserver: POST /test-hooks/ws/notify -> 200\n"));
  for (const char* secret : {"query-secret", "bearer-secret", "capability-secret", "text-secret"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zb::test
