#pragma once

// User-presence challenges: the server issues a short-lived random message that the linking
// and revocation requests sign; the client accepts one only inside a narrow window of its own
// clock.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::multi_device {

struct AcceptedPresenceChallenge {
  Uuid challenge_id;
  std::array<std::uint8_t, 32> message{};
  std::int64_t expires_at_ms = 0;

  friend bool operator==(const AcceptedPresenceChallenge&,
                         const AcceptedPresenceChallenge&) = default;
};

// Issued at most 5 minutes ahead of `now_ms`, alive for more than 0 and at most 120 seconds,
// expired at most 5 minutes ago; the arithmetic saturates instead of wrapping. Otherwise
// "user-presence challenge expiry is outside the accepted window".
Status check_presence_challenge_window(std::int64_t issued_at_ms, std::int64_t expires_at_ms,
                                       std::int64_t now_ms);

// Reads the two times ("invalid user-presence expiry", "invalid user-presence issue time"),
// checks the window and decodes the 32-byte message.
Result<AcceptedPresenceChallenge> accept_presence_challenge(const wire::PresenceChallenge& challenge,
                                                            std::int64_t now_ms);

// POST "/v2/account/presence-challenge" with the body "{}", then accept_presence_challenge.
boost::asio::awaitable<Result<AcceptedPresenceChallenge>> create_presence_challenge(
    const MultiDeviceClient& client, std::int64_t now_ms);

}  // namespace zb::multi_device
