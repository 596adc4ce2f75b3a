/*
 * Drives interface address listing and UDP binding within a port range against a virtual host with
 * three interfaces. The fixture's helpers run each coroutine to its end on the driven run time
 * before they return, so the tests read as plain calls. A port search draws its starting offset
 * from the random source passed with the call: scripted bytes pin that start exactly, while seeded
 * sources vary it. Refused ports leave one debug line per attempt, and the tests count and order
 * the attempts by capturing those lines.
 */
#include "util/local_addresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/vnet.hpp"
#include "net_test_support.hpp"

namespace zb::ice {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;

// Hands out the bytes it was given, in order; zeros once they run out.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      byte = bytes_.empty() ? 0 : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

// A random source whose next u32 has `low16` as its low 16 bits.
ScriptedRandom start_at(std::uint16_t low16) {
  // Low byte first: 535 is 0x0217 and goes in as 0x17, 0x02. The upper half is not zero, so a
  // search that used all 32 bits would start elsewhere: 0xCDAB0217 mod 536 is 23, not 535.
  return ScriptedRandom(
      {static_cast<std::uint8_t>(low16 & 0xFF), static_cast<std::uint8_t>(low16 >> 8), 0xAB, 0xCD});
}

net::Interface interface_of(std::string name, std::vector<const char*> ips) {
  net::Interface interface {
    std::move(name), {}
  };
  for (const char* ip : ips) interface.addresses.push_back({make_address(ip), 24});
  return interface;
}

class LocalAddressesTest : public ::testing::Test {
 protected:
  LocalAddressesTest()
      : network_(net::VirtualNetwork::create(run_.clock(), network_random_)),
        host_(network_->add_host({
            interface_of("lo", {"127.0.0.1", "127.1.2.3", "::1"}),
            interface_of("eth0",
                         {"10.0.0.1", "::ffff:127.0.0.1", "fe80::1", "169.254.1.1", "10.0.0.1"}),
            interface_of("wlan0", {"192.168.1.5", "2001:db8::5"}),
        })) {}

  // A null filter, the default, lets everything through.
  std::vector<std::string> addresses(std::vector<NetworkType> types, bool include_loopback,
                                     net::InterfaceFilter interface_filter = nullptr,
                                     net::IpFilter ip_filter = nullptr) {
    const IpAddressSet set = run_.run(
        local_interface_addresses(*host_, interface_filter, ip_filter, types, include_loopback));
    std::vector<std::string> texts;
    for (const address& ip : set) texts.push_back(ip.to_string());
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // The upper bound comes first, as in the function under test, so bind(5000, 6000, ...) is an
  // inverted range. A zero bound leaves that end open.
  IceResult<std::shared_ptr<net::PacketConn>> bind(std::uint16_t port_max, std::uint16_t port_min,
                                                   SocketAddr local, RandomSource& random) {
    return run_.run(bind_udp_in_port_range(*host_, port_max, port_min, local, random));
  }
  // The port stays taken only while the returned pointer is held; a caller that drops it frees the
  // port again.
  std::shared_ptr<net::PacketConn> occupy(std::uint16_t port) {
    return run_.run(host_->bind_udp({ip_, port})).value();
  }
  static std::uint16_t port_of(const std::shared_ptr<net::PacketConn>& conn) {
    return conn->local_addr().value().port;
  }

  // The order of these members matters: the network is created from the clock and the random
  // source, and the host from the network. Destruction runs the other way, so the clock goes last.
  test::DrivenRunTime run_;
  SeededRandom network_random_{1};
  std::shared_ptr<net::VirtualNetwork> network_;
  std::shared_ptr<net::VirtualHost> host_;
  const address ip_ = make_address("10.0.0.1");
};

TEST(LoopbackAddress, CoversAll127AndOnlyTheIpv6Loopback) {
  EXPECT_TRUE(is_loopback_address(make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback_address(make_address("127.1.2.3")));
  EXPECT_TRUE(is_loopback_address(make_address("::1")));
  EXPECT_FALSE(is_loopback_address(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(make_address("128.0.0.1")));
  EXPECT_FALSE(is_loopback_address(make_address("::2")));
}

TEST_F(LocalAddressesTest, FiltersByInterfaceLoopbackFamilyAndAddress) {
  const std::vector both{NetworkType::Udp4, NetworkType::Udp6};
  // Link-local, mapped and private addresses all pass; the address listed twice appears once.
  EXPECT_EQ(addresses(both, false),
            (std::vector<std::string>{"10.0.0.1", "169.254.1.1", "192.168.1.5", "2001:db8::5",
                                      "::ffff:127.0.0.1", "fe80::1"}));
  EXPECT_EQ(addresses(both, true).size(), 9u);
  // Only the address family of a network type counts here: Tcp4 selects the IPv4 addresses just as
  // Udp4 does.
  EXPECT_EQ(addresses({NetworkType::Tcp4}, true),
            (std::vector<std::string>{"10.0.0.1", "127.0.0.1", "127.1.2.3", "169.254.1.1",
                                      "192.168.1.5"}));
  EXPECT_EQ(addresses({NetworkType::Udp6}, false),
            (std::vector<std::string>{"2001:db8::5", "::ffff:127.0.0.1", "fe80::1"}));
  // A type without a family selects nothing, and an empty list does not stand for all types.
  EXPECT_EQ(addresses({NetworkType::Unspecified}, true), std::vector<std::string>{});
  EXPECT_EQ(addresses({}, true), std::vector<std::string>{});

  const auto accept_all = [](const address&) { return true; };
  const auto not_wlan = [](std::string_view name) { return name != "wlan0"; };
  EXPECT_EQ(addresses({NetworkType::Udp4}, false, not_wlan, accept_all),
            (std::vector<std::string>{"10.0.0.1", "169.254.1.1"}));
  const auto only_ten = [](const address& ip) { return ip == make_address("10.0.0.1"); };
  EXPECT_EQ(addresses(both, true, nullptr, only_ten), std::vector<std::string>{"10.0.0.1"});
  const auto refuse_all = [](std::string_view) { return false; };
  EXPECT_EQ(addresses(both, true, refuse_all, accept_all), std::vector<std::string>{});
}

TEST_F(LocalAddressesTest, UnboundedRangeBindsOnceWhereAsked) {
  const test::DiagnosticCapture capture(LogLevel::Debug);
  SeededRandom random(5);
  // With the port and both bounds zero this is one bind to port 0, and the network picks the port.
  // No search runs, so nothing is logged.
  const auto conn = bind(0, 0, {ip_, 0}, random);
  ASSERT_TRUE(conn);
  EXPECT_NE(port_of(*conn), 0);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});

  // A given port ignores the range.
  const auto given = bind(5000, 5000, {ip_, 7000}, random);
  ASSERT_TRUE(given);
  EXPECT_EQ(port_of(*given), 7000);

  // A failed plain bind is the networking layer's error.
  const auto foreign = bind(0, 0, {make_address("10.9.9.9"), 0}, random);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().variant(), IceErrorCode::Util);
  // Port 7000 is still held by `given`. The collision keeps the Util variant, unlike the ErrPort
  // of an exhausted range.
  const auto taken = bind(0, 0, {ip_, 7000}, random);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().variant(), IceErrorCode::Util);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

TEST_F(LocalAddressesTest, EmptyOrExhaustedRangeIsErrPort) {
  const test::DiagnosticCapture capture(LogLevel::Debug);
  SeededRandom random(6);
  // The maximum lies below the minimum, so the range is refused before a port is tried.
  const auto inverted = bind(5000, 6000, {ip_, 0}, random);
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().message(), "invalid port number");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});

  const auto held = occupy(5000);
  // A range of one port has offset 0 whatever is drawn, so the only attempt hits the held port.
  const auto single = bind(5000, 5000, {ip_, 0}, random);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().variant(), IceErrorCode::ErrPort);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("failed to listen 10.0.0.1:5000: "))
      << capture.lines()[0];
}

TEST_F(LocalAddressesTest, SearchWrapsFromTheTopOfTheRangeAndTriesEachPortOnce) {
  std::vector<std::shared_ptr<net::PacketConn>> held;
  // The counter is wider than a port: 16 bits would wrap from 65535 to 0 and the loop would never
  // end.
  for (std::uint32_t port = 65000; port <= 65535; ++port) {
    held.push_back(occupy(static_cast<std::uint16_t>(port)));
  }
  const test::DiagnosticCapture capture(LogLevel::Debug);
  // 535 mod 536 is the last offset of the range: the search starts at 65535.
  ScriptedRandom random = start_at(535);
  const auto result = bind(65535, 65000, {ip_, 0}, random);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().variant(), IceErrorCode::ErrPort);
  const auto lines = capture.lines();
  // Attempt k goes to 65000 + (535 + k) mod 536: k = 0 is 65535, k = 1 wraps to 65000 and k = 535
  // ends at 65534.
  ASSERT_EQ(lines.size(), 536u);
  EXPECT_TRUE(lines[0].starts_with("failed to listen 10.0.0.1:65535: "));
  EXPECT_TRUE(lines[1].starts_with("failed to listen 10.0.0.1:65000: "));
  EXPECT_TRUE(lines[535].starts_with("failed to listen 10.0.0.1:65534: "));

  // One port freed in the middle is found after wrapping.
  held[100].reset();
  // A new source is needed because the first has spent its script; its zeros would start the
  // search at 65000, with no wrap to test.
  ScriptedRandom again = start_at(535);
  const auto found = bind(65535, 65000, {ip_, 0}, again);
  ASSERT_TRUE(found);
  // From 65535 the search passes 101 held ports, 65535 and 65000 to 65099, before it reaches this
  // one.
  EXPECT_EQ(port_of(*found), 65100);
}

TEST_F(LocalAddressesTest, OpenEndsOfTheRangeTakeTheirDefaults) {
  // An open lower end becomes 1 and an open upper end 65535. Both connections are released after
  // each pass, so no seed meets a port held by an earlier one.
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SeededRandom random(seed);
    const auto low = bind(5000, 0, {ip_, 0}, random);
    ASSERT_TRUE(low);
    EXPECT_GE(port_of(*low), 1);
    EXPECT_LE(port_of(*low), 5000);
    const auto high = bind(0, 5000, {ip_, 0}, random);
    ASSERT_TRUE(high);
    EXPECT_GE(port_of(*high), 5000);
  }
  // The start is low + (r mod size): r 0 starts at the bottom of the range.
  ScriptedRandom zero = start_at(0);
  EXPECT_EQ(port_of(bind(5000, 0, {ip_, 0}, zero).value()), 1);
  ScriptedRandom top = start_at(65535);
  // 5000 to 65535 is 60536 ports, and 65535 mod 60536 is 4999, so the bind lands on 9999.
  EXPECT_EQ(port_of(bind(0, 5000, {ip_, 0}, top).value()), 5000 + 65535 % 60536);
}

TEST_F(LocalAddressesTest, Ipv6BindsOnTheBareAddress) {
  const test::DiagnosticCapture capture(LogLevel::Debug);
  const address v6 = make_address("2001:db8::5");
  const auto held = run_.run(host_->bind_udp({v6, 6000})).value();
  // Offset 0 starts at 6000, which is held, so one refusal is logged before 6001 is taken. The log
  // brackets the IPv6 address, though the bind is given it bare.
  ScriptedRandom random = start_at(0);
  const auto conn = bind(6001, 6000, {v6, 0}, random);
  ASSERT_TRUE(conn);
  EXPECT_EQ(port_of(*conn), 6001);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("failed to listen [2001:db8::5]:6000: "));
}

}  // namespace
}  // namespace zb::ice
