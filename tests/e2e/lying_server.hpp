#pragma once

// A devserver that lies to one device: the test-hook calls that plant a delivery roster for a
// conversation (for every member or one device), read how often it was served, and append a
// signed transition to an account's chain; the pieces a test forges rosters from; and the two
// small helpers the trust tests share.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "e2e/e2e_accounts.hpp"
#include "zb/net/runtime.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::e2e {

// Runs `task` on a worker run time of its own to its end.
template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The server's roster as JSON, the way a server writes it.
std::string roster_json(const wire::DeliveryRoster& roster);

// The delivery key bundle of `device_id` carrying the identity keys of `keys`.
std::string bundle_with_keys(const Uuid& device_id, const E2eAccount& keys);

// The trust head `checkpoint` as a roster names it.
wire::DeliveryBoundary boundary_of(const crypto::TrustCheckpoint& checkpoint);

class LyingServer {
 public:
  explicit LyingServer(const test::DevserverProcess& server) : server_(server) {}

  // The roster the server computes for the conversation, as `reader` fetches it.
  Result<wire::DeliveryRoster> genuine_roster(const Uuid& conversation, const E2eAccount& reader) const;
  // From now on the conversation's roster is `roster`, for every member or for `for_device`.
  Status plant(const wire::DeliveryRoster& roster, std::optional<Uuid> for_device = {}) const;
  Status unplant(const Uuid& conversation) const;
  // How often the planted roster of the conversation was served.
  Result<std::uint64_t> served(const Uuid& conversation) const;
  // The transition appended to the account's chain when the chain verifies with it.
  Status append(const Uuid& account_id, const device_trust::SignedTransition& transition) const;

 private:
  const test::DevserverProcess& server_;
};

// `signer`'s own pinned chain and a transition signed by it from that chain: the admission of
// `device`, or the revocation of `device`.
Result<device_trust::SignedTransition> admit_device(const E2eAccount& signer, const E2eAccount& device,
                                                    RandomSource& random);
Result<device_trust::SignedTransition> revoke_device(const E2eAccount& signer, const Uuid& device,
                                                     RandomSource& random);

// The account's own trust refresh: its pinned chain moves to the server's head.
Status refresh_own_trust(const E2eAccount& account);

}  // namespace zb::e2e
