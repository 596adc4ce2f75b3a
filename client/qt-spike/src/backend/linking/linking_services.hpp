#pragma once

// The outside world of every linking task, in one record: the program passes the real
// services, tests their doubles.

#include <chrono>
#include <string>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/net/credential_store.hpp"

namespace zb::linking {

// The wait of every linking task after a relay answer without the frame it waits for.
inline constexpr std::chrono::milliseconds kRelayPollInterval{250};

// Everything here outlives the task it is given to.
struct LinkingServices {
  std::string origin;  // the server's origin, canonical
  const Clock& clock;  // the wall clock of the link deadlines
  Sleeper sleeper;     // the waits between relay polls
  RandomSource& random;
  net::CredentialStore& credentials;
};

// The program's services: the default server origin, the system clock, steady timers and the
// system's random source, with the given credential store.
Result<LinkingServices> program_linking_services(net::CredentialStore& credentials);

}  // namespace zb::linking
