// The program's backend environment: the origin follows ZB_SERVER_ORIGIN, and it holds the
// real services.

#include <gtest/gtest.h>

#include "backend/platform/polkit_consent_gate.hpp"
#include "backend/platform/system_notification.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bridge/backend_environment.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/reachability.hpp"

namespace zb::bridge {
namespace {

// Builds the environment twice under different origin settings, first checking each service by
// identity and then expecting no environment at all. Comparing addresses proves that the shared
// instances are used, not merely objects of the same type.
TEST(ProgramEnvironment, TakesTheOriginSettingAndTheRealServices) {
  {
    const test::ScopedEnv origin("ZB_SERVER_ORIGIN", "https://chat.example.test:8443");
    const auto environment = program_environment();
    ASSERT_TRUE(environment.has_value()) << environment.error().to_string();
    EXPECT_EQ(environment->server_origin, "https://chat.example.test:8443");
    EXPECT_NE(environment->credential_store(), nullptr);
    EXPECT_EQ(environment->wall_clock, &SystemClock::instance());
    EXPECT_EQ(environment->monotonic_clock, &SteadyClock::instance());
    EXPECT_EQ(environment->random, &SystemRandom::instance());
    EXPECT_EQ(environment->notifier, &platform::desktop_notifier());
    EXPECT_EQ(environment->consent_gate, &platform::polkit_consent_gate());
    // target returns null unless the std::function holds exactly this function pointer type, so a
    // lambda wrapping the same function would fail here. The null check must come before the
    // dereference.
    const auto* runtime =
        environment->new_runtime.target<decltype(&backend::new_operation_runtime)>();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(*runtime, &backend::new_operation_runtime);
    const auto* probe =
        environment->tasks.probe_server_health.target<decltype(&net::probe_server_health)>();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(*probe, &net::probe_server_health);
  }
  // The first setting ended with its block, so only this one applies. An origin is scheme, host
  // and port; the added /path makes the call return an error.
  const test::ScopedEnv origin("ZB_SERVER_ORIGIN", "https://chat.example.test/path");
  EXPECT_FALSE(program_environment().has_value());
}

}  // namespace
}  // namespace zb::bridge
