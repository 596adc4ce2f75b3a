#include "zb/net/activation.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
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

namespace {

// The failure text of a status outside 200 to 299; none for a success.
std::optional<std::string_view> status_refusal(unsigned status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return status == 401 ? kActivationInvitationRefused : kActivationRejected;
}

}  // namespace

asio::awaitable<Result<ActivationResult>> activate_with_invitation(ActivationInput input,
                                                                   ActivationServices services) {
  auto client = HttpClient::build(kActivationSettings);
  if (!client) co_return fail(std::string(kActivationNoClient));

  HttpRequest request(HttpMethod::post, services.origin + "/v1/activate");
  wire::json_body_activate(request, wire::ActivateRequest{input.invitation, input.display_name,
                                                          make_device_public_key(services.random)});
  const auto response = co_await (*client)->send(std::move(request), kActivationReplyLimit);
  if (!response) {
    // A body that failed after its status had arrived is judged by that status, like a body
    // that was read: an unreadable reply, or the refusal the status stands for.
    const auto failure = http_failure(response.error());
    if (!failure || !failure->status) co_return fail(std::string(kActivationNoConnection));
    co_return fail(std::string(status_refusal(*failure->status).value_or(kActivationReplyUnreadable)));
  }
  if (auto refusal = status_refusal(response->status)) co_return fail(std::string(*refusal));

  auto reply = wire::read<wire::ActivateResponse>(response->body);
  if (!reply) co_return fail(std::string(kActivationReplyUnreadable));

  std::optional<std::string> warning =
      persist_activation(services.credentials, input.db_path, *reply, input.display_name,
                         services.write_local_account);
  co_return ActivationResult{std::move(reply->access_token), reply->user_id, reply->device_id,
                             std::move(input.display_name), std::move(warning)};
}

}  // namespace zb::net
