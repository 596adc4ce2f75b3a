/*
 * Checks the networking layer from its error type up to address resolution and interface listing:
 * how system errors map to kinds, how host and port text is split, and which address a name yields
 * for the requested family. The resolution tests run each lookup to its end on a run time the test
 * drives, against a virtual host whose names are first registered on its network, and in some
 * cases against the system's own implementation of the same interface. The last tests cover the
 * loopback-only filter and the machine's real interface list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <string>

#include "ice_error.hpp"
#include "net/net.hpp"
#include "net/net_error.hpp"
#include "net/vnet.hpp"
#include "net_test_support.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::net {
namespace {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using asio::ip::make_address;

// A refused connection stands for codes without a kind of their own: it maps to Other, yet is_io()
// stays true and the system's text is kept as the cause.
TEST(NetError, SocketErrorsKeepTheSystemsTextAndGetTheirKind) {
  const struct {
    boost::system::error_code code;
    IoKind kind;
  } cases[] = {
      {make_error_code(errc::address_not_available), IoKind::AddrNotAvailable},
      {make_error_code(errc::not_connected), IoKind::NotConnected},
      {make_error_code(errc::invalid_argument), IoKind::InvalidInput},
      {make_error_code(errc::timed_out), IoKind::TimedOut},
      {asio::error::eof, IoKind::UnexpectedEof},
      {make_error_code(errc::connection_refused), IoKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.message());
    const NetError error = NetError::from_system(c.code);
    EXPECT_TRUE(error.is_io());
    EXPECT_EQ(error.io_kind(), c.kind);
    // The expected text is taken from the code itself, because the wording of system messages
    // differs between platforms.
    EXPECT_EQ(error.cause(), c.code.message());
  }
}

TEST(NetError, TheKindSurvivesWrappingIntoAnIceError) {
  const IceError wrapped(UtilError{NetError::io(IoKind::WriteZero, "the stream took no byte")});
  EXPECT_EQ(wrapped.variant(), IceErrorCode::Util);
  EXPECT_EQ(wrapped.message(), "the stream took no byte");
  const auto& inner = std::get<UtilError>(wrapped.inner()).error;
  ASSERT_TRUE(inner.code());
  // The kind is stored as a plain int, so it means something only together with the domain.
  EXPECT_EQ(inner.code()->domain, kNetErrorDomain);
  EXPECT_EQ(inner.code()->kind, static_cast<int>(IoKind::WriteZero));
  // Two "other" errors must stay distinct: IoKind::Other belongs to an I/O error, while
  // NetError::other() carries kLayerOther and is not I/O.
  EXPECT_EQ(NetError::other("ErrIceWriteStunMessage").code()->kind, NetError::kLayerOther);
  EXPECT_FALSE(NetError::other("x").is_io());
}

// An IPv6 address needs brackets because its last group could be taken for a port: in
// 2001:db8::1:3478 nothing tells the two apart. The port must be present and fit 16 bits, so 65536
// is refused while 0 is accepted.
TEST(SplitHostPort, ReadsHostsAndBracketedIpv6AndRefusesTheRest) {
  const struct {
    const char* text;
    const char* host;  // null when refused
    std::uint16_t port;
  } cases[] = {
      {"stun.example.org:3478", "stun.example.org", 3478},
      {"192.0.2.1:1", "192.0.2.1", 1},
      {"[2001:db8::1]:3478", "2001:db8::1", 3478},
      {"localhost:0", "localhost", 0},
      {"2001:db8::1:3478", nullptr, 0},  // IPv6 without brackets
      {"example.org", nullptr, 0},
      {"example.org:", nullptr, 0},
      {"example.org:65536", nullptr, 0},
      {":3478", nullptr, 0},
      {"[2001:db8::1]3478", nullptr, 0},
      {"[2001:db8::1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = split_host_port(c.text);
    // Refused rows end here, since the checks after this block dereference the result.
    if (c.host == nullptr) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().io_kind(), IoKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(split) << split.error().cause();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// Gives each test a fresh virtual network with one host. A name added to the network by a test is
// therefore unknown to the others.
class Resolution : public ::testing::Test {
 protected:
  NetResult<SocketAddr> resolve(Net& net, bool ipv4, std::string text) {
    // Blocks until the lookup ends and throws if it takes longer than the run time's default limit
    // of 10 seconds.
    return run_.run(resolve_addr(net, ipv4, std::move(text)));
  }

  // The order of these members matters: the network is built from the clock and the random source,
  // and the host from the network, so each must be declared after what it uses.
  test::DrivenRunTime run_;
  SeededRandom random_{1};
  std::shared_ptr<VirtualNetwork> lan_ = VirtualNetwork::create(run_.clock(), random_);
  std::shared_ptr<VirtualHost> host_ = lan_->add_host({});
};

TEST_F(Resolution, ANameWithoutAnAddressOfTheFamilyGivesTheNoAvailableText) {
  lan_->add_name("v6only.test", {make_address("2001:db8::7")});
  const auto v4 = resolve(*host_, true, "v6only.test:3478");
  ASSERT_FALSE(v4);
  // The name is known here, so the error is about the family and not about the lookup.
  EXPECT_EQ(v4.error().cause(), "No available ipv4 IP address found!");
  EXPECT_TRUE(v4.error().is_io());

  const auto v6 = resolve(*host_, false, "v6only.test:3478");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (SocketAddr{make_address("2001:db8::7"), 3478}));

  lan_->add_name("v4only.test", {make_address("192.0.2.9")});
  const auto none = resolve(*host_, false, "v4only.test:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause(), "No available ipv6 IP address found!");
}

TEST_F(Resolution, GivesTheFirstAddressOfTheFamilyInTheResolversOrder) {
  lan_->add_name("both.test", {make_address("2001:db8::1"), make_address("192.0.2.1"),
                               make_address("192.0.2.2")});
  EXPECT_EQ(resolve(*host_, true, "both.test:9"), (SocketAddr{make_address("192.0.2.1"), 9}));
  EXPECT_EQ(resolve(*host_, false, "both.test:9"), (SocketAddr{make_address("2001:db8::1"), 9}));
  const auto unknown = resolve(*host_, true, "nobody.test:9");
  EXPECT_FALSE(unknown);
}

TEST_F(Resolution, ABracketedIpv6LiteralResolvesToItself) {
  SystemNet system;
  for (Net* net : {static_cast<Net*>(&system), static_cast<Net*>(host_.get())}) {
    EXPECT_EQ(resolve(*net, false, "[2001:db8::1]:3478"),
              (SocketAddr{make_address("2001:db8::1"), 3478}));
    // A literal is held to the requested family just as a name is: asking for IPv4 does not return
    // the IPv6 address.
    const auto v4 = resolve(*net, true, "[2001:db8::1]:3478");
    ASSERT_FALSE(v4);
    EXPECT_EQ(v4.error().cause(), "No available ipv4 IP address found!");
  }
}

TEST_F(Resolution, LocalhostResolvesThroughTheSystemResolver) {
  SystemNet system;
  EXPECT_EQ(resolve(system, true, "localhost:3478"), (SocketAddr{make_address("127.0.0.1"), 3478}));
  // Without a port the text is refused, although the name itself resolves.
  EXPECT_FALSE(resolve(system, true, "localhost"));
}

TEST(LoopbackGathering, TheFilterPassesLoopbackAddressesAlone) {
  const test::LoopbackGathering gathering;
  EXPECT_TRUE(gathering.include_loopback);
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(gathering.ip_filter(make_address(ip))) << ip;
  }
  for (const char* ip : {"192.0.2.2", "10.0.0.1", "fd00::2", "fe80::1", "::ffff:127.0.0.1", "::"}) {
    EXPECT_FALSE(gathering.ip_filter(make_address(ip))) << ip;
  }
}

TEST(SystemInterfaces, ListTheLoopbackInterfaceThatIsUpWithItsAddresses) {
  SystemNet net;
  test::DrivenRunTime run;
  const auto interfaces = run.run(net.interfaces());
  // Searches by address and not by name, as the loopback interface is named differently from one
  // system to another.
  const auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const Interface& i) {
    return std::any_of(i.addresses.begin(), i.addresses.end(),
                       [](const InterfaceAddress& a) { return a.ip == make_address("127.0.0.1"); });
  });
  ASSERT_NE(loopback, interfaces.end());
  EXPECT_FALSE(loopback->name.empty());
  const auto v4 = std::find_if(loopback->addresses.begin(), loopback->addresses.end(),
                               [](const InterfaceAddress& a) { return a.ip.is_v4(); });
  EXPECT_EQ(v4->prefix_length, 8);
  EXPECT_EQ(run.run(net.interfaces()), interfaces) << "the list taken when the handle was made";
  EXPECT_FALSE(net.is_virtual());
}

}  // namespace
}  // namespace zb::ice::net
