#pragma once

// The one sync thread of the process: a detached worker that runs the sync loop on a run time
// of its own and hands every report of the loop to ChatBackend through the post guard.

#include <chrono>
#include <memory>
#include <semaphore>
#include <string_view>

#include "bridge/post_guard.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/sync/sync_startup.hpp"

namespace zb::bridge {

// When the loop itself fails: the thread ends with this offline text, so sync can start again.
inline constexpr std::string_view kSyncFailed = "Не удалось запустить синхронизацию";

// How long a backend that goes waits for its sync thread: a loop that waits for its next pass
// ends at once, one in a pass ends with the pass.
inline constexpr std::chrono::seconds kSyncThreadEndLimit{5};

// The sync thread as its backend holds it.
struct SyncThread {
  CloseBroadcast::Sender stop;
  // Released by the thread once it has dropped its run time and every task on it.
  std::shared_ptr<std::binary_semaphore> ended;

  // Ends the loop and waits up to `limit` for the thread; false when it still runs.
  bool stop_and_wait(std::chrono::milliseconds limit);
};

// Starts the sync thread with `inputs`. Every post goes through `handle`; the thread ends when
// the loop ends, and the loop ends when its end-of-pass post is refused or the returned
// handle's stop closes (its drop closes it too). A run time that
// cannot be built, or a fault that escapes the loop, is posted as sync offline; a loop that
// ends without an offline or follow-up report (its E2EE or trust set-up failed) still clears
// the sync-running flag. So the flag never stays set for a loop that no longer runs.
SyncThread start_sync_worker(QtThreadHandle handle,
                             std::shared_ptr<net::CredentialStore> credentials,
                             sync::SyncInputs inputs);

}  // namespace zb::bridge
