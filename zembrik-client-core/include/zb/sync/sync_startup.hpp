#pragma once

// The sync thread's task: settle the session, the account's trust chain and the published
// identity keys, start the push listener, then run the passes until the task ends.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/uuid.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/sync/sync_passes.hpp"

namespace zb::sync {

inline constexpr std::string_view kNoAccountForGenesis =
    "local account is unavailable for trust genesis";
inline constexpr std::string_view kNoIdentityForGenesis =
    "local identity is unavailable for trust genesis";

struct SyncInputs {
  std::string access_token;  // used only when no session is stored
  store::LocalStore store;
  std::shared_ptr<const std::atomic<bool>> window_visible;
  Uuid device_id;
  net::PickleKey state_key{};
  // When given, its close ends the passes: the wait for the next pass ends at once, and a pass
  // under way is the last.
  std::optional<CloseSubscriber> stop = std::nullopt;
};

// Creates and stores this device's encryption identity when none is stored yet, so that a
// freshly activated device has one before the trust set-up signs with it.
Status ensure_device_identity(const store::LocalStore& store, const Uuid& device_id,
                              const net::PickleKey& state_key, RandomSource& random);

// The account's trust chain: nothing to do when a checkpoint is pinned; otherwise fetch it,
// and when that fails sign and submit a genesis and fetch again. The error is the text the
// set-up failed with.
boost::asio::awaitable<Status> set_up_account_trust(const SyncInputs& inputs,
                                                    const SyncServices& services,
                                                    const std::string& access_token);

// The whole task, in this order: stored session (refreshed when due), encryption identity,
// trust set-up, quick client, push listener (on the caller's run time, never awaited), full
// client, key publication, passes.
boost::asio::awaitable<void> run_sync_loop(SyncInputs inputs, const SyncServices& services);

}  // namespace zb::sync
