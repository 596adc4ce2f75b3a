/*
 * Builds a fresh agent state with fixed credentials and one host candidate, then drives the
 * agent's selector and inbound handler straight from a coroutine, with no socket and no real
 * clock. What the agent sends goes to a connection that swallows it. After the run, the role flag
 * and the map of remote candidates are inspected. The builder of a valid request uses the same
 * credentials, so its output matches the agent set up here.
 */
#include "ice_inbound_input.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>

#include "agent/agent_inbound.hpp"
#include "agent/agent_selector.hpp"
#include "agent/agent_state.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::fuzz {
namespace {

// The agent's setup and accepted_inbound_request share these four values; inputs saved earlier
// carry an integrity value made with the old password and stop matching if it changes.
constexpr std::string_view kLocalUfrag = "LU";
constexpr std::string_view kLocalPwd = "local-password-0123";
constexpr std::string_view kRemoteUfrag = "RU";
constexpr std::string_view kRemotePwd = "remote-password-0123";

// What the agent's answers and checks go out on: accepted and forgotten.
class DiscardConn final : public ice::net::PacketConn {
  using Void = ice::net::NetResult<void>;
  using Size = ice::net::NetResult<std::size_t>;

 public:
  boost::asio::awaitable<Void> connect(ice::SocketAddr) override { co_return Void{}; }
  boost::asio::awaitable<Size> recv(std::span<std::uint8_t>) override {
    co_return std::unexpected(ice::net::socket_closed());
  }
  boost::asio::awaitable<ice::net::NetResult<ice::net::Received>> recv_from(
      std::span<std::uint8_t>) override {
    co_return std::unexpected(ice::net::socket_closed());
  }
  boost::asio::awaitable<Size> send(std::span<const std::uint8_t> bytes) override {
    co_return bytes.size();
  }
  boost::asio::awaitable<Size> send_to(std::span<const std::uint8_t> bytes,
                                       ice::SocketAddr) override {
    co_return bytes.size();
  }
  ice::net::NetResult<ice::SocketAddr> local_addr() const override { return ice::SocketAddr{}; }
  std::optional<ice::SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<Void> close() override { co_return Void{}; }
};

// Goes through every list of the map, since a source learned twice under different keys would be
// missed in a single list. The source's IP is turned into text because candidates give their
// address as text.
std::size_t candidates_at(const ice::CandidateMap& map, const ice::SocketAddr& source) {
  std::size_t count = 0;
  for (const auto& [type, list] : map) {
    for (const auto& candidate : list) {
      if (candidate->address() == source.ip.to_string() && candidate->port() == source.port) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace

std::optional<std::string> check_inbound_datagram(std::span<const std::uint8_t> datagram) {
  VirtualClock clock;
  SeededRandom random(3);
  const ice::CandidateContext context{&clock, &random};
  auto made = ice::new_agent_state({}, context);
  auto& state = *made.state;
  state.ufrag_pwd.value = {std::string(kLocalUfrag), std::string(kLocalPwd),
                           std::string(kRemoteUfrag), std::string(kRemotePwd)};

  ice::CandidateParams params;
  params.network_text = "udp";
  params.address = "10.0.0.1";
  params.port = 5000;
  params.component = 1;
  params.conn = std::make_shared<DiscardConn>();
  auto local = ice::new_host_candidate({params}, context);
  if (!local) return "the local candidate cannot be made: " + local.error().message();
  // This address is not registered beforehand, so a remote candidate found there was learned from
  // the datagram.
  const ice::SocketAddr source{boost::asio::ip::make_address("10.0.0.9"), 7000};

  // Nothing on this path waits on time or on I/O, so the run ends with the handling.
  boost::asio::io_context run;
  // Set as the coroutine's last step: if an await never resumed, run() would return for lack of
  // work with this still false.
  bool finished = false;
  boost::asio::co_spawn(
      run,
      [&]() -> boost::asio::awaitable<void> {
        co_await ice::start_selector(state);
        // The second round meets the state the first one left, so a candidate learned in round one
        // has to be recognised in round two rather than added again.
        for (int round = 0; round < 2; ++round) {
          co_await ice::handle_inbound_packet(state, *local, (*local)->socket_address(), source,
                                              datagram);
        }
        finished = true;
      },
      boost::asio::detached);
  run.run();
  if (!finished) return "the inbound path waits instead of ending";
  if (state.is_controlling.load()) return "an inbound datagram changed the role";
  // None is fine as well: a refused datagram need not teach the agent anything.
  if (candidates_at(state.remote_candidates.value, source) > 1) {
    return "one source address made more than one remote candidate";
  }
  return std::nullopt;
}

std::vector<std::uint8_t> accepted_inbound_request(bool nominate) {
  ice::stun::Message request{ice::stun::kBindingRequest, {}, {}};
  request.transaction_id.fill(7);
  // A request names its receiver first, which gives "LU:RU" here, and it is signed with the
  // receiver's password, hence kLocalPwd below.
  ice::stun::add_text(request, ice::stun::kAttrUsername,
                      std::string(kLocalUfrag) + ":" + std::string(kRemoteUfrag));
  if (nominate) request.add(ice::stun::kAttrUseCandidate, {});
  // The sender claims the controlling role, the counterpart of this controlled agent, so the
  // request raises no role conflict.
  ice::stun::add_u64(request, ice::stun::kAttrIceControlling, 99);
  ice::stun::add_u32(request, ice::stun::kAttrPriority, 1862270975);
  (void)ice::stun::add_message_integrity(request, ice::stun::short_term_key(kLocalPwd));
  // The fingerprint has to come last: it covers the integrity attribute, which in turn covers the
  // attributes added before it.
  ice::stun::add_fingerprint(request);
  return request.encode();
}

}  // namespace zb::fuzz
