#pragma once

// Files and folders that hold the user's data are readable by their owner only: folders 0700,
// files 0600. Those that exist already (an earlier build's, a copy's, a restored backup's) are
// tightened, and one that another user owns is refused rather than used.

#include <filesystem>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb {

// The code of a refused private file or folder; the error's cause is the reason, with the path
// wrapped around it ("/path: owned by another user (uid 1001)").
inline constexpr std::string_view kPrivateFileDomain = "private file";
enum PrivateFileFailure : int {
  kPrivateFileOwnedByAnotherUser = 1,  // detail: the owner's user id
  kPrivateFileNotTightened = 2,        // detail: the errno of the failed chmod
  kPrivateFileWrongType = 3,           // a file where a folder belongs, or the reverse
  kPrivateFileNotCreated = 4,          // detail: the errno of the failed mkdir or open
};

// Creates `folder` and its missing parents as 0700; the folder itself, new or not, ends as a
// folder of this user with no access for others.
Status create_private_folder(const std::filesystem::path& folder);

// Creates the file `path` as 0600 when it is absent; an existing one is checked and tightened
// (a symbolic link in its place is refused).
Status create_private_file(const std::filesystem::path& path);

// Tightens what `path` names (a file to 0600, a folder to 0700) when it exists; fails when it
// is owned by another user, is neither a regular file nor a folder (a symbolic link included)
// or cannot be tightened. Nothing to do when it is absent.
Status make_private_if_present(const std::filesystem::path& path);

}  // namespace zb
