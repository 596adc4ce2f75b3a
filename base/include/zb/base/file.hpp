#pragma once

#include <filesystem>
#include <string>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"

namespace zb {

// The whole content of a file, read in large pieces into one buffer of the file's size.
Result<Bytes> read_whole_file(const std::filesystem::path& path);
Result<std::string> read_whole_file_as_string(const std::filesystem::path& path);

}  // namespace zb
