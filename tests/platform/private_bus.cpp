/*
 * Starts one bus before the first test and stops it after the last, through a GoogleTest
 * environment. SetUp stores the address that private_bus_address() returns. Until then that string
 * is empty.
 */
#include "platform/private_bus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "backend/session_keyring.hpp"
#include "support/temp_dir.hpp"

namespace zb::platform::testing {
namespace {

class PrivateBus final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = test::SessionKeyring::start(test::SessionKeyring::Services::bus_only);
    ASSERT_TRUE(started) << started.error().to_string();
    bus_ = std::move(*started);
    system_bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->bus_address());
    address() = bus_->bus_address();
  }
  void TearDown() override {
    // Goes before the bus whose address it was given.
    system_bus_.reset();
    bus_.reset();
  }

  static std::string& address() {
    static std::string value;
    return value;
  }

 private:
  std::unique_ptr<test::SessionKeyring> bus_;
  std::optional<test::ScopedEnv> system_bus_;
};

// GoogleTest takes ownership and deletes the environment, so nothing here does.
[[maybe_unused]] ::testing::Environment* const kPrivateBus =
    ::testing::AddGlobalTestEnvironment(new PrivateBus);

}  // namespace

const std::string& private_bus_address() { return PrivateBus::address(); }

}  // namespace zb::platform::testing
