/*
 * Works out where the program keeps its data from environment variables, creates that folder on
 * request and names the database file inside it.
 */
#include "backend/runtime/data_folder.hpp"

#include <cstdlib>
#include <string>

namespace zb::backend {
namespace {

// An empty or relative value counts as unset, so the folder never depends on the working
// directory.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

// The first usable variable wins, and nothing is created here. With only HOME=/home/u, the folder
// lies in /home/u/.local/share.
std::optional<std::filesystem::path> data_folder_path() {
  if (auto local = absolute_from_environment("LOCALAPPDATA")) return *local / kDataFolderName;
  if (auto xdg = absolute_from_environment("XDG_DATA_HOME")) return *xdg / kDataFolderName;
  if (auto home = absolute_from_environment("HOME")) {
    return *home / ".local" / "share" / kDataFolderName;
  }
  return std::nullopt;
}

Result<std::filesystem::path> data_folder() {
  auto path = data_folder_path();
  if (!path) return fail("no per-user data folder: LOCALAPPDATA, XDG_DATA_HOME and HOME are unset");
  if (auto created = create_private_folder(*path); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return *path;
}

// Creates the folder as a side effect, but not the database file.
Result<std::filesystem::path> device_database_path() {
  auto folder = data_folder();
  if (!folder) return folder;
  return *folder / kDatabaseFileName;
}

}  // namespace zb::backend
