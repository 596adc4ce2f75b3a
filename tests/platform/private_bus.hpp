#pragma once

// One private bus for the whole test program, standing in for both the session bus and the
// system bus (DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS point at it). The D-Bus
// library reads those addresses once per process, so the bus lives as long as the program.

#include <future>
#include <string>
#include <utility>

#include "bridge/bridge_test_support.hpp"

namespace zb::platform::testing {

// The bus's address; the bus is started by the program's test environment.
const std::string& private_bus_address();

// Runs `body` on a thread of its own while this thread answers the fakes' calls.
template <class Body>
auto run_while_serving(Body body) {
  auto result = std::async(std::launch::async, std::move(body));
  test::spin_until([&] {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, std::chrono::seconds(30));
  return result.get();
}

}  // namespace zb::platform::testing
