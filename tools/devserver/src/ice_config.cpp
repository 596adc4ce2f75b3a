// GET /v1/calls/ice-config: the STUN and TURN servers of a call. With a TURN server configured
// its credentials are made the TURN REST way, for the calling device and a day ahead; without
// one the list is empty. The secret and the credentials never reach the log.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "call_replies.hpp"
#include "endpoint_support.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/base/base64.hpp"

namespace zb::devserver {
namespace {

// How long handed-out credentials last, and what the reply says of it.
constexpr std::int64_t kCredentialLifetimeSeconds = 86'400;

// base64(HMAC-SHA1(secret, user name)), the password the TURN server derives as well.
std::string rest_credential(std::string_view secret, std::string_view username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest.data(),
       &size);
  return base64_encode(std::span<const std::uint8_t>(digest.data(), size), Base64::std_padded);
}

IceConfigReply ice_config(const ServerState& state, const Uuid& device_id) {
  IceConfigReply reply{{}, static_cast<std::uint64_t>(kCredentialLifetimeSeconds)};
  if (!state.turn) return reply;
  const TurnRelay& turn = *state.turn;
  const std::string address = turn.host.find(':') == std::string::npos
                                  ? fmt::format("{}:{}", turn.host, turn.port)
                                  : fmt::format("[{}]:{}", turn.host, turn.port);
  const std::int64_t expiry = state.clock.now_ms() / 1000 + kCredentialLifetimeSeconds;
  std::string username = fmt::format("{}:{}", expiry, device_id.to_string());
  std::string credential = rest_credential(turn.secret, username);
  reply.ice_servers.push_back({{"stun:" + address}, std::nullopt, std::nullopt});
  reply.ice_servers.push_back({{fmt::format("turn:{}?transport=udp", address),
                                fmt::format("turn:{}?transport=tcp", address)},
                               std::move(username),
                               std::move(credential)});
  return reply;
}

}  // namespace

void register_ice_config_routes(ServerState& state) {
  state.router.add(http::verb::get, "/v1/calls/ice-config", [&state](const Request& request) {
    auto caller = authenticate(state, request);
    if (!caller) return std::move(caller.error());
    return json_response(200, ice_config(state, caller->device_id));
  });
}

}  // namespace zb::devserver
