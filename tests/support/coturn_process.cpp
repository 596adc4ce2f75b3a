/*
 * Runs a turnserver on the loopback for the tests and makes credentials that it accepts. Starting
 * it picks a listening port, a relay port range and a random secret; the constructor writes them
 * to a configuration file and spawns the server, and start() returns only once the server has
 * answered a STUN Binding request. The same secret goes into the configuration and into each
 * credential, which is what makes the two match. The destructor stops the server.
 */
#include "support/coturn_process.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/random.hpp"

namespace zb::test {

namespace fs = std::filesystem;

namespace {

// A socket address on the loopback of one family.
struct Loopback {
  // Large enough and suitably aligned for either family; `length` holds the size of the one in
  // use, which bind and sendto need.
  sockaddr_storage storage{};
  socklen_t length = 0;

  Loopback(bool ipv6, std::uint16_t port) {
    if (ipv6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      address->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A file descriptor closed when it goes.
struct Fd {
  int fd;
  // A descriptor of -1, from a socket call that failed, is left alone.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A port that is free for both UDP and TCP on the loopback right now.
std::optional<std::uint16_t> free_port(bool ipv6) {
  // Binding UDP to port 0 lets the system choose a port, and the same number is then tried for
  // TCP. If TCP is taken, the next round asks for another, up to 20 times. Both sockets close on
  // return, which frees the port for turnserver to bind.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const Fd udp{::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)};
    const Loopback any(ipv6, 0);
    if (::bind(udp.fd, any.get(), any.length) != 0) continue;
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::uint16_t port =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const Fd tcp{::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)};
    const Loopback same(ipv6, port);
    if (::bind(tcp.fd, same.get(), same.length) == 0) return port;
  }
  return std::nullopt;
}

// Each byte gives two digits, so 24 bytes make 48 characters, none of which needs quoting in the
// configuration file.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  SystemRandom::instance().fill(raw);
  std::string text;
  for (const std::uint8_t byte : raw) text += fmt::format("{:02x}", byte);
  return text;
}

}  // namespace

// The user name is the expiry time and the name, such as "1700000000:peer", and the password is
// the Base64 text of its HMAC-SHA1 under the shared secret. The server can therefore check both
// without having the user on record.
TurnCredential turn_rest_credential(std::string_view secret, std::string_view name,
                                    std::int64_t expiry_unix_s) {
  TurnCredential credential;
  credential.username = fmt::format("{}:{}", expiry_unix_s, name);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(credential.username.data()),
       credential.username.size(), digest.data(), &digest_length);
  // Only the part of the buffer that was written is encoded: SHA-1 gives 20 bytes, hence 28
  // characters with padding.
  credential.password = base64_encode(std::span(digest).first(digest_length), Base64::std_padded);
  return credential;
}

Result<std::unique_ptr<CoturnProcess>> CoturnProcess::start(bool ipv6) {
  const auto port = free_port(ipv6);
  if (!port) return fail("no free port for turnserver");
  std::uint8_t pick[2];
  SystemRandom::instance().fill(pick);
  // Two random bytes give a start from 50000 to 64999. The constructor adds 20 for the end of the
  // range, so it is 65019 at most and still fits in 16 bits.
  const auto min_port = static_cast<std::uint16_t>(50000 + ((pick[0] << 8 | pick[1]) % 15000));
  auto server = std::make_unique<CoturnProcess>(ipv6, *port, min_port, random_hex(24));
  // The log is read while the server object still exists, so the error can say why turnserver did
  // not come up.
  if (auto answering = server->wait_until_answering(std::chrono::seconds(10)); !answering) {
    return fail(fmt::format("{}\nturnserver log:\n{}", answering.error().cause(), server->log()));
  }
  return server;
}

CoturnProcess::CoturnProcess(bool ipv6, std::uint16_t port, std::uint16_t min_port,
                             std::string secret)
    : ipv6_(ipv6),
      port_(port),
      min_port_(min_port),
      max_port_(static_cast<std::uint16_t>(min_port + 20)),
      secret_(std::move(secret)) {
  const fs::path config = folder_.path() / "turnserver.conf";
  {
    // Created with mode 0600 before the secret goes in.
    std::ofstream(config).close();
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    // Opening the file again empties it but keeps the mode set above. The end of this block
    // flushes and closes it, which must happen before turnserver starts and reads it.
    std::ofstream out(config);
    const char* ip = ipv6 ? "::1" : "127.0.0.1";
    // The relay and its peers are on the loopback here, which turnserver refuses as peer addresses
    // unless allow-loopback-peers is given. use-auth-secret selects the credential scheme of
    // turn_rest_credential.
    out << "listening-ip=" << ip << "\nrelay-ip=" << ip << "\nlistening-port=" << port_
        << "\nmin-port=" << min_port_ << "\nmax-port=" << max_port_
        << "\nallow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-rfc5780\nfingerprint\n"
           "lt-cred-mech\nuse-auth-secret\nstatic-auth-secret="
        << secret_ << "\nrealm=" << realm_ << "\nuserdb=" << (folder_.path() / "turndb").string()
        << "\npidfile=" << (folder_.path() / "turnserver.pid").string()
        << "\nlog-file=" << (folder_.path() / "turnserver.log").string()
        << "\nsimple-log\nno-stdout-log\n";
  }
  server_.emplace(std::vector<std::string>{"turnserver", "-c", config.string()},
                  std::map<std::string, std::string>{}, folder_.path() / "output.txt");
}

CoturnProcess::~CoturnProcess() {
  // Without a started child the pid is -1, and a signal sent to -1 would go to every process this
  // user may signal.
  if (!server_ || !server_->started()) return;
  server_->terminate();
  // SIGTERM gets five seconds to work before SIGKILL; the second wait reaps the killed child.
  if (!server_->wait_for(std::chrono::seconds(5))) {
    ::kill(server_->pid(), SIGKILL);
    server_->wait_for(std::chrono::seconds(5));
  }
}

std::string CoturnProcess::server_address() const {
  // The brackets separate the colons of the IPv6 address from the one before the port.
  return ipv6_ ? fmt::format("[::1]:{}", port_) : fmt::format("127.0.0.1:{}", port_);
}

TurnCredential CoturnProcess::credential(std::string_view name) const {
  // Valid for one hour from the call.
  return turn_rest_credential(secret_, name, std::time(nullptr) + 3600);
}

std::string CoturnProcess::log() const {
  std::string text = read_text_file(folder_.path() / "turnserver.log");
  text += read_text_file(folder_.path() / "output.txt");
  return text;
}

// Sends a request, waits up to 100 ms for an answer and starts over until the patience runs out.
// Sending again is needed because a datagram that arrives before the server listens is lost. The
// receive timeout also paces the loop, and an early exit of the server ends it at once.
Status CoturnProcess::wait_until_answering(std::chrono::milliseconds patience) {
  const Fd socket{::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)};
  const timeval wait{0, 100'000};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  // A Binding request: type 0x0001, length 0, the magic cookie, a transaction ID.
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // The 12 bytes after the cookie are the transaction ID. It stays the same for all rounds, so a
  // late answer to an earlier request is accepted too.
  SystemRandom::instance().fill(std::span(request).subspan(8));
  const Loopback server(ipv6_, port_);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!server_->running()) {
      return fail("turnserver exited at its start");
    }
    ::sendto(socket.fd, request.data(), request.size(), 0, server.get(), server.length);
    std::array<std::uint8_t, 512> answer{};
    const auto got = ::recv(socket.fd, answer.data(), answer.size(), 0);
    // A STUN header is 20 bytes long. Type 0x0101 is a Binding success response, and the matching
    // transaction ID ties it to this request.
    if (got >= 20 && answer[0] == 0x01 && answer[1] == 0x01 &&
        std::memcmp(answer.data() + 8, request.data() + 8, 12) == 0) {
      return {};
    }
  }
  return fail("turnserver did not answer a Binding request in time");
}

}  // namespace zb::test
