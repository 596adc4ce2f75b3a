/*
 * Turns the server's command-line arguments into an `Options` value, or into an error that names
 * the argument at fault. `parse_options` walks the arguments once, left to right, and passes
 * numbers and the relay address to helpers that check the whole text. The relay and its secret
 * file come as separate arguments in either order, so both wait in locals until the walk ends.
 * Only then is the file read and the finished relay stored. The first refusal ends the parse, and
 * the caller gets no half-filled options.
 */
#include "zb/devserver/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "zb/base/file.hpp"
#include "zb/base/unicode_whitespace.hpp"

namespace zb::devserver {
namespace {

// A decimal number from `least` up to the type's largest.
template <class Number>
Result<Number> number_argument(std::string_view argument, std::string_view value, Number least) {
  Number number{};
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // `from_chars` stops at the first character that is not a digit, so `80x` yields 80 without an
  // error and only the `end` test refuses it. A value too large for the type, such as 70000 for 16
  // bits, sets `error`.
  if (error != std::errc() || end != value.data() + value.size() || number < least) {
    return fail(fmt::format("{} `{}` is not a number from {} to {}", argument, value, least,
                            std::numeric_limits<Number>::max()));
  }
  return number;
}

// "host:port", "[v6]:port": the host without brackets and a port from 1.
Result<TurnRelay> turn_address(std::string_view value) {
  const auto refused = [&] { return fail(fmt::format("--turn `{}` is not HOST:PORT", value)); };
  // The last colon is the separator, so `[::1]:3478` splits into `[::1]` and `3478`.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refused();
  std::string_view host = value.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return refused();
    // Both brackets were found, so the host has at least two characters and the subtraction cannot
    // wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refused();  // an IPv6 address needs its brackets
  }
  // `:3478` and `[]:3478` both arrive here with an empty host.
  if (host.empty() || host.find_first_of("[]/?#@ ") != std::string_view::npos) return refused();
  // Port 0 and an empty port are refused. The helper's own message is dropped in favour of one
  // that shows the whole value.
  auto port = number_argument<std::uint16_t>("--turn port", value.substr(colon + 1), 1);
  if (!port) return refused();
  return TurnRelay{std::string(host), *port, {}};
}

Result<std::string> turn_secret(const std::filesystem::path& path) {
  auto text = read_whole_file_as_string(path);
  if (!text) {
    return std::unexpected(
        std::move(text.error()).wrap(fmt::format("--turn-secret-file `{}`", path.string())));
  }
  // Trimming keeps a final newline in the file out of the secret. The view points into `text`,
  // hence the copy on return.
  const std::string_view secret = trim_unicode_whitespace(*text);
  if (secret.empty()) return fail(fmt::format("--turn-secret-file `{}` is empty", path.string()));
  return std::string(secret);
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  std::optional<TurnRelay> turn;
  std::optional<std::filesystem::path> turn_secret_file;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--test-hooks") {
      options.test_hooks = true;
      continue;
    }
    // A new argument that takes a value needs a place in this list and a branch below; without the
    // branch it would be read as the port.
    if (argument != "--port" && argument != "--data-dir" && argument != "--invite" &&
        argument != "--max-connections" && argument != "--idle-timeout-ms" &&
        argument != "--turn" && argument != "--turn-secret-file" &&
        argument != "--update-package") {
      return fail(fmt::format("unknown argument `{}`", argument));
    }
    if (i + 1 == arguments.size()) return fail(fmt::format("{} needs a value", argument));
    // The next argument is the value whatever it looks like: `--port --test-hooks` fails as a bad
    // number.
    const std::string_view value = arguments[++i];
    if (argument == "--invite") {
      if (value.empty()) return fail("--invite needs a value");
      // Repeated invitations add up, whereas a repeat of another argument that takes a value
      // replaces the earlier one.
      options.invitations.emplace_back(value);
      continue;
    }
    if (argument == "--data-dir") {
      if (value.empty()) return fail("--data-dir needs a value");
      options.data_dir = std::string(value);
      continue;
    }
    if (argument == "--turn") {
      auto address = turn_address(value);
      if (!address) return std::unexpected(std::move(address.error()));
      turn = std::move(*address);
      continue;
    }
    if (argument == "--update-package") {
      if (value.empty()) return fail("--update-package needs a value");
      options.update_package = std::string(value);
      continue;
    }
    if (argument == "--turn-secret-file") {
      if (value.empty()) return fail("--turn-secret-file needs a value");
      turn_secret_file = std::string(value);
      continue;
    }
    if (argument == "--max-connections") {
      auto cap = number_argument<std::uint32_t>(argument, value, 1);
      if (!cap) return std::unexpected(std::move(cap.error()));
      options.max_connections = *cap;
      continue;
    }
    if (argument == "--idle-timeout-ms") {
      auto timeout = number_argument<std::uint32_t>(argument, value, 1);
      if (!timeout) return std::unexpected(std::move(timeout.error()));
      options.idle_timeout_ms = *timeout;
      continue;
    }
    // Only `--port` gets this far. Unlike the other numbers, it may be 0.
    auto port = number_argument<std::uint16_t>(argument, value, 0);
    if (!port) return std::unexpected(std::move(port.error()));
    options.port = *port;
  }
  // Both or neither must be given, which also makes the dereference of `turn_secret_file` below
  // valid.
  if (turn.has_value() != turn_secret_file.has_value()) {
    return fail("--turn and --turn-secret-file come together");
  }
  if (turn) {
    auto secret = turn_secret(*turn_secret_file);
    if (!secret) return std::unexpected(std::move(secret.error()));
    turn->secret = std::move(*secret);
    options.turn = std::move(turn);
  }
  return options;
}

}  // namespace zb::devserver
