// Two multicast DNS connections on real sockets resolve each other's names. The test never
// touches the machine's own interfaces: a child process moves into a network namespace of its
// own, brings its loopback up with multicast on and routes 224.0.0.0/4 through it, and runs the
// connections there. Where namespaces cannot be made (no privilege, no support) it is skipped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "mdns/mdns_conn.hpp"
#include "net/net.hpp"
#include "zb/base/async/with_timeout.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The child's exit status when it could not make its network: the test is skipped.
constexpr int kNoNamespace = 77;

// What the child reports through the pipe: a reason to skip, or why the test failed.
void report(int pipe, const std::string& text) {
  (void)!::write(pipe, text.data(), text.size());
}

std::string system_failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Loopback up with multicast on, and the multicast range routed through it.
std::optional<std::string> prepare_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return system_failure("socket");
  ifreq interface {};
  std::strncpy(interface.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &interface) != 0) return system_failure("SIOCGIFFLAGS lo");
  interface.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  if (::ioctl(fd, SIOCSIFFLAGS, &interface) != 0) return system_failure("SIOCSIFFLAGS lo");
  rtentry route{};
  auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  destination->sin_family = AF_INET;
  destination->sin_addr.s_addr = htonl(0xE0000000);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(0xF0000000);
  char device[] = "lo";
  route.rt_dev = device;
  route.rt_flags = RTF_UP;
  if (::ioctl(fd, SIOCADDRT, &route) != 0) return system_failure("SIOCADDRT 224.0.0.0/4");
  ::close(fd);
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> resolve_each_other() {
  net::SystemNet net;
  const SocketAddr address{asio::ip::make_address("0.0.0.0"), 5353};
  mdns::MdnsConnSettings alpha_settings;
  alpha_settings.local_names = {"alpha-1.local"};
  mdns::MdnsConnSettings beta_settings;
  beta_settings.local_names = {"beta-2.local"};
  auto alpha = co_await mdns::open_mdns_conn(net, address, alpha_settings);
  if (!alpha) co_return "open alpha: " + alpha.error().to_string();
  auto beta = co_await mdns::open_mdns_conn(net, address, beta_settings);
  if (!beta) co_return "open beta: " + beta.error().to_string();

  std::optional<std::string> fault;
  for (const auto& [asker, name] :
       {std::pair{*beta, "alpha-1.local"}, std::pair{*alpha, "beta-2.local"}}) {
    CloseBroadcast caller;
    auto answer =
        co_await with_timeout(SteadyClock::instance(), 5s, asker->query(name, caller.subscriber));
    if (!answer) {
      fault = std::string("no answer for ") + name;
    } else if (!*answer) {
      fault = std::string("query for ") + name + ": " + answer->error().message();
    } else if ((*answer)->ip != asio::ip::make_address("127.0.0.1")) {
      fault = std::string(name) + " resolved to " + format_ip((*answer)->ip);
    }
    if (fault) break;
  }
  for (const auto& conn : {*alpha, *beta}) {
    if (auto closed = co_await conn->close(); !closed && !fault) fault = closed.error().to_string();
  }
  co_return fault;
}

int run_child(int pipe) {
  if (::unshare(CLONE_NEWNET) != 0) {
    report(pipe, system_failure("unshare(CLONE_NEWNET)"));
    return kNoNamespace;
  }
  if (auto fault = prepare_loopback()) {
    report(pipe, *fault);
    return kNoNamespace;
  }
  asio::io_context context;
  std::optional<std::string> fault = "the run ended early";
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { fault = co_await resolve_each_other(); },
      asio::detached);
  context.run();
  if (!fault) return 0;
  report(pipe, *fault);
  return 1;
}

TEST(MdnsNamespace, TwoConnectionsOnAPrivateLoopbackResolveEachOther) {
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(pipes[0]);
    ::_exit(run_child(pipes[1]));
  }
  ::close(pipes[1]);
  std::string message;
  char chunk[256];
  for (ssize_t got; (got = ::read(pipes[0], chunk, sizeof(chunk))) > 0;) message.append(chunk, got);
  ::close(pipes[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended abnormally";
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no private network namespace can be made here: " << message;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << message;
}

}  // namespace
}  // namespace zb::ice
