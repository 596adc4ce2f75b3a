// zembrik-devserver: the development test server. Prints "origin=... ca=..." on one line when
// it listens, and stops cleanly on SIGINT or SIGTERM.
#include <cstdio>
#include <string_view>
#include <vector>

#include "zb/devserver/options.hpp"
#include "zb/base/large_buffers.hpp"
#include "zb/devserver/server.hpp"

int main(int argc, char** argv) {
  zb::keep_freed_large_buffers_for_reuse();
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto options = zb::devserver::parse_options(arguments);
  if (!options) {
    std::fprintf(stderr, "zembrik-devserver: %s\n%s\n", options.error().to_string().c_str(),
                 zb::devserver::kUsage.data());
    return 2;
  }
  auto server = zb::devserver::DevServer::create(*options);
  if (!server) {
    std::fprintf(stderr, "zembrik-devserver: %s\n", server.error().to_string().c_str());
    return 1;
  }
  (*server)->stop_on_signals();
  std::printf("origin=%s ca=%s\n", (*server)->origin().c_str(), (*server)->ca_path().c_str());
  std::fflush(stdout);
  (*server)->run();
  return 0;
}
