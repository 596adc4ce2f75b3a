#include "zb/devserver/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>

namespace zb::devserver {
namespace {

// A decimal number from `least` up to the type's largest.
template <class Number>
Result<Number> number_argument(std::string_view argument, std::string_view value, Number least) {
  Number number{};
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < least) {
    return fail(fmt::format("{} `{}` is not a number from {} to {}", argument, value, least,
                            std::numeric_limits<Number>::max()));
  }
  return number;
}

}  // namespace

Result<Options> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--test-hooks") {
      options.test_hooks = true;
      continue;
    }
    if (argument != "--port" && argument != "--data-dir" && argument != "--invite" &&
        argument != "--max-connections" && argument != "--idle-timeout-ms") {
      return fail(fmt::format("unknown argument `{}`", argument));
    }
    if (i + 1 == arguments.size()) return fail(fmt::format("{} needs a value", argument));
    const std::string_view value = arguments[++i];
    if (argument == "--invite") {
      if (value.empty()) return fail("--invite needs a value");
      options.invitations.emplace_back(value);
      continue;
    }
    if (argument == "--data-dir") {
      if (value.empty()) return fail("--data-dir needs a value");
      options.data_dir = std::string(value);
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
    auto port = number_argument<std::uint16_t>(argument, value, 0);
    if (!port) return std::unexpected(std::move(port.error()));
    options.port = *port;
  }
  return options;
}

}  // namespace zb::devserver
