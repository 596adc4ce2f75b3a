/*
 * Decides which server origin to use: the environment's value if there is one, otherwise the
 * built-in one. Either must pass the canonical check, and the error says which of the two was at
 * fault.
 */
#include "zb/net/server_origin.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "zb/device_trust/origin.hpp"

namespace zb::net {

std::string_view built_in_server_origin() {
  return ZB_DEFAULT_SERVER_ORIGIN;
}

Result<std::string> choose_server_origin(std::optional<std::string_view> environment_value,
                                         std::string_view built_in) {
  // A variable set to an empty string still counts as a value. A bad one ends in an error, not in
  // a fallback to the built-in origin.
  const std::string_view origin = environment_value.value_or(built_in);
  auto canonical = device_trust::check_canonical_origin(origin);
  if (canonical) return std::move(*canonical);
  Error error = device_trust::to_error(canonical.error());
  if (environment_value) {
    return std::unexpected(std::move(error).wrap(
        fmt::format("{} must be a canonical https origin", kServerOriginVariable)));
  }
  return std::unexpected(std::move(error).wrap("the built-in server origin must be canonical"));
}

Result<std::string> default_server_origin() {
  // The copy into a string supplies the terminating null that `getenv` needs.
  const char* value = std::getenv(std::string(kServerOriginVariable).c_str());
  return choose_server_origin(value ? std::optional<std::string_view>(value) : std::nullopt,
                              built_in_server_origin());
}

}  // namespace zb::net
