/*
 * Builds the program's service record, resolving the server origin first; when that fails, no
 * record is made and the caller gets the origin's error.
 */
#include "backend/linking/linking_services.hpp"

#include "zb/net/server_origin.hpp"

namespace zb::linking {

Result<LinkingServices> program_linking_services(net::CredentialStore& credentials) {
  auto origin = net::default_server_origin();
  if (!origin) return std::unexpected(std::move(origin.error()));
  return LinkingServices{std::move(*origin), SystemClock::instance(), steady_sleep,
                         SystemRandom::instance(), credentials};
}

}  // namespace zb::linking
