#include "zb/net/activation.hpp"

#include <algorithm>
#include <utility>

#include "zb/wire/wire.hpp"

namespace zb::net {

namespace asio = boost::asio;

std::array<std::uint8_t, 32> make_device_public_key(RandomSource& random) {
  const Uuid id = Uuid::random(random);
  std::array<std::uint8_t, 32> key{};
  std::copy(id.bytes.begin(), id.bytes.end(), key.begin());
  std::copy(id.bytes.begin(), id.bytes.end(), key.begin() + id.bytes.size());
  return key;
}

asio::awaitable<Result<ActivationResult>> activate_with_invitation(ActivationInput input,
                                                                   ActivationServices services) {
  auto client = HttpClient::build(kActivationSettings);
  if (!client) co_return fail(std::string(kActivationNoClient));

  HttpRequest request(HttpMethod::post, services.origin + "/v1/activate");
  wire::json_body_activate(request, wire::ActivateRequest{input.invitation, input.display_name,
                                                          make_device_public_key(services.random)});
  const auto response = co_await (*client)->send(std::move(request), kActivationReplyLimit);
  if (!response) co_return fail(std::string(kActivationNoConnection));
  if (response->status == 401) co_return fail(std::string(kActivationInvitationRefused));
  if (!response->is_success()) co_return fail(std::string(kActivationRejected));

  auto reply = wire::read<wire::ActivateResponse>(response->body);
  if (!reply) co_return fail(std::string(kActivationReplyUnreadable));

  std::optional<std::string> warning =
      persist_activation(services.credentials, input.db_path, *reply, input.display_name,
                         services.write_local_account);
  co_return ActivationResult{std::move(reply->access_token), reply->user_id, reply->device_id,
                             std::move(input.display_name), std::move(warning)};
}

}  // namespace zb::net
