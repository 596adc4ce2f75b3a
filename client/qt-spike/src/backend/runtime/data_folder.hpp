#pragma once

// The one per-user data folder of the program: logs, the database, caches, updates and the
// speech files all live in it.

#include <filesystem>
#include <optional>

#include "zb/base/error.hpp"
#include "zb/base/private_files.hpp"

namespace zb::backend {

inline constexpr const char* kDataFolderName = "Zembrik";
inline constexpr const char* kDatabaseFileName = "client.sqlite3";

// "Zembrik" inside "LOCALAPPDATA" when it is set, else inside $XDG_DATA_HOME, else inside
// ~/.local/share. A variable that is empty or not an absolute path counts as unset. Nothing
// when none of the three gives a folder.
std::optional<std::filesystem::path> data_folder_path();

// data_folder_path(), created together with its missing parents, each with mode 0700; an
// existing one is made private, and one owned by another user is refused
// (create_private_folder).
Result<std::filesystem::path> data_folder();

// The device's database file inside data_folder(), which is created when missing.
Result<std::filesystem::path> device_database_path();

}  // namespace zb::backend
