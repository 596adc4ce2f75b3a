#pragma once

// The address of a call's signalling WebSocket, derived from the server origin.

#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::call {

inline constexpr std::string_view kUnsupportedCallServer = "Неподдерживаемый адрес сервера звонков";
inline constexpr std::string_view kMalformedServerAddress = "Некорректный адрес сервера";

// `origin` with "http" turned into "ws" and "https" into "wss", every trailing "/" of its path
// removed and "/v2/ws" appended, its query and fragment dropped. The scheme and the host come
// out in lower case and the scheme's default port is left out. Fails with the URL parser's
// text for an origin that is no absolute URL, kUnsupportedCallServer for any other scheme and
// kMalformedServerAddress for one that names no host or whose scheme cannot be changed.
Result<std::string> signalling_socket_url(std::string_view origin);

}  // namespace zb::call
