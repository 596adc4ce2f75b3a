#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::net {

inline constexpr std::string_view kServerOriginVariable = "ZB_SERVER_ORIGIN";

// The origin compiled in from the CMake cache variable ZB_DEFAULT_SERVER_ORIGIN.
std::string_view built_in_server_origin();

// The one server origin that every client of the backend (API, push, calls, linking) is
// addressed from: the environment variable ZB_SERVER_ORIGIN when it is set, the built-in origin
// otherwise. Whichever is chosen must be canonical; an origin that is not is an error, never
// repaired and never replaced by the other one.
Result<std::string> default_server_origin();

// The same choice from a given environment value (none when the variable is unset).
Result<std::string> choose_server_origin(std::optional<std::string_view> environment_value,
                                         std::string_view built_in);

}  // namespace zb::net
