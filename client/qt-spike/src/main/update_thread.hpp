#pragma once

// The update thread: started once by the entry point after the main document has loaded, it
// runs the self-update on a run time of its own and ends. It is detached and never joined, so
// the process may end in the middle of a run.

#include <string_view>

#include "main/self_update.hpp"

namespace zb::program {

inline constexpr const char* kUpdateThreadName = "zembrik-update";
inline constexpr std::string_view kSmokeTestVariable = "ZB_SMOKE_TEST";
inline constexpr std::string_view kUpdateDeferred = "automatic update deferred: ";

// The thread's body: builds the run time with new_operation_runtime and runs
// run_update_check to its end. A run time that cannot be built, or a run that fails, leaves
// one "automatic update deferred: " line; a successful run leaves none of its own.
void update_worker(UpdateServices services);

// Starts the named, detached update thread with the thread rule of every worker, unless
// ZB_SMOKE_TEST is present (whatever its value, the empty one included): then nothing is
// started or logged. A thread the system refuses is logged as "cannot start update worker: "
// and the system's text; the program goes on without an update check.
void start_update_thread(UpdateServices services);

}  // namespace zb::program
