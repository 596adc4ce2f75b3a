#pragma once

// At every start, before the store opens: the profile's files are made private to this user.
// The data folder, "logs", "media-cache" and "outbox-media" become 0700; the database with its
// write-ahead log, shared-memory and journal files, the logs, the cached and staged files and
// the lock file become 0600. One owned by another user refuses the start.

#include <filesystem>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::program {

// A start refused because a profile file could not be made private ends with this status.
inline constexpr int kPrivateProfileExitStatus = 103;

// Tightens the profile in the data folder `folder`; the first entry that cannot be made
// private fails with the code of zb/base/private_files.hpp.
Status make_profile_private(const std::filesystem::path& folder);

// What the user is told when `error` (from make_profile_private) refuses the start, in the
// interface's language ("en", or Russian for anything else).
std::string private_profile_refused_text(const Error& error, std::string_view language);

// Whether the database and the files SQLite keeps beside it belong to this user, so that
// reading the stored language from it uses nothing of another user's.
bool database_is_own(const std::filesystem::path& folder);

}  // namespace zb::program
