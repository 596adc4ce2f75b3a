#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zb::devserver {

// One line on standard error. Lines name methods, paths, statuses and the names of the
// credential headers a request carried: never a header's value, a query string, a body or a key.
inline void log_line(std::string_view line) {
  const std::string text = "devserver: " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zb::devserver
