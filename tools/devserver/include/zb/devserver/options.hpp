#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::devserver {

struct Options {
  std::uint16_t port = 8443;  // 0: a free port that the system picks
  std::filesystem::path data_dir = "devserver-data";
  bool test_hooks = false;
  // One-time invitations that exist once the server runs; one that exists already is kept as
  // it is, used or not.
  std::vector<std::string> invitations;
};

inline constexpr std::string_view kUsage =
    "usage: zembrik-devserver [--port N] [--data-dir PATH] [--invite TEXT]... [--test-hooks]";

// Reads the program's arguments (without the program name).
Result<Options> parse_options(std::span<const std::string_view> arguments);

}  // namespace zb::devserver
