#pragma once

// The files that the server keeps in its data folder beside the database.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::devserver {

// Writes under a temporary name with `mode` and renames, so that a reader never sees half a
// file.
Status write_file(const std::filesystem::path& path, std::string_view content, mode_t mode);
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zb::devserver
