#pragma once

// One running program per profile: the lock file "zembrik.lock" in the data folder, held from
// the start of the process to its exit, so that two processes never share the profile's
// encryption state. A lock left behind by a process that is gone (a crash, a kill, a program
// of another machine sharing the folder or of the system this one was restored from) is taken
// over; a lock held by a running process refuses the start.

#include <QtCore/QLockFile>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::program {

inline constexpr const char* kProfileLockFileName = "zembrik.lock";
// A start refused because another process holds the profile ends with this status.
inline constexpr int kProfileInUseExitStatus = 102;
// The error code of a lock that a running process holds; its detail is that process's id
// (0 when the lock file does not tell).
inline constexpr std::string_view kProfileLockDomain = "profile lock";
inline constexpr int kProfileInUse = 1;

// Takes the lock of the profile whose data folder is `folder` and holds it until the result
// goes. Fails with kProfileInUse when a running process holds it, and with the reason when
// the lock file cannot be made.
Result<std::unique_ptr<QLockFile>> lock_profile(const std::filesystem::path& folder);

// What the user is told when the start is refused, in the interface's language ("en", or
// Russian for anything else): what to do, and that the lock file `lock` may be removed when no
// program runs.
std::string profile_in_use_text(std::string_view language, const std::filesystem::path& lock);

}  // namespace zb::program
