#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::devserver {

// A TURN server on loopback whose credentials the server hands out the TURN REST way.
struct TurnRelay {
  std::string host;  // a name or an IP address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string secret;  // the shared secret, read from --turn-secret-file
};

struct Options {
  std::uint16_t port = 8443;  // 0: a free port that the system picks
  std::filesystem::path data_dir = "devserver-data";
  bool test_hooks = false;
  // One-time invitations that exist once the server runs; one that exists already is kept as
  // it is, used or not.
  std::vector<std::string> invitations;
  // Open connections at most; a connection over it is closed as soon as it is accepted.
  std::size_t max_connections = 256;
  // The time a connection has for its TLS handshake and for each request header.
  std::uint32_t idle_timeout_ms = 30'000;
  // --turn and --turn-secret-file, which come together; the secret is read from its file, so
  // that it never stands in an argument vector.
  std::optional<TurnRelay> turn = std::nullopt;
  // --update-package: a package that scripts/package built, announced on the update channel as
  // the version its file name carries and served under that name from the start.
  std::optional<std::filesystem::path> update_package = std::nullopt;
};

inline constexpr std::string_view kUsage =
    "usage: zembrik-devserver [--port N] [--data-dir PATH] [--invite TEXT]... [--test-hooks]"
    " [--max-connections N] [--idle-timeout-ms N] [--turn HOST:PORT --turn-secret-file PATH]"
    " [--update-package Zembrik-VERSION-linux-x86_64.deb]";

// Reads the program's arguments (without the program name).
Result<Options> parse_options(std::span<const std::string_view> arguments);

}  // namespace zb::devserver
