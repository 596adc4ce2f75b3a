#include "zb/devserver/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace zb::devserver {

Result<Options> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--test-hooks") {
      options.test_hooks = true;
      continue;
    }
    if (argument != "--port" && argument != "--data-dir" && argument != "--invite") {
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
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size()) {
      return fail(fmt::format("--port `{}` is not a number from 0 to 65535", value));
    }
    options.port = port;
  }
  return options;
}

}  // namespace zb::devserver
