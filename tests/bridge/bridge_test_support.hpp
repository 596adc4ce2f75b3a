#pragma once

// What the bridge tests share: the test environment of the backends, waiting on the event
// loop, the backend log of the test, one devserver per suite, and delivery results nobody reads.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "bridge/backend_environment.hpp"
#include "support/devserver_process.hpp"
#include "support/memory_credential_store.hpp"
#include "support/time_scale.hpp"

namespace zb::test {

// A UTF-8 text as the interface's string.
inline QString q(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// The environment of a test program: every backend gets the file-backed store on
// ZB_TEST_CREDENTIAL_FILE when it is set at its construction, else `fallback`.
bridge::BackendEnvironment test_environment(std::shared_ptr<net::CredentialStore> fallback);

// How long a wait on the backend lasts unless it says otherwise, longer in the instrumented
// builds, which slow the workers 3 to 15 times and share the machine with seven other programs.
inline constexpr std::chrono::milliseconds kBackendPatience = scaled(std::chrono::seconds(10));

// Runs the event loop until `done` holds or `deadline` passes; whether it held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = kBackendPatience);

// The backend log ("startup.log") under the data folder `local_app_data`.
std::string startup_log(const std::filesystem::path& local_app_data);

// A suite whose tests share one devserver with test hooks, started before the first test.
class DevserverSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DevserverOptions options;
    options.test_hooks = true;
    auto started = DevserverProcess::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }

  inline static std::unique_ptr<DevserverProcess> server_;
};

// The results of delivery tasks a test runs only for their effect on the server.
class NoPosts final : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult) override {}
};
class NoMediaPosts final : public backend::MediaDeliveryResults {
 public:
  void post(backend::MediaKind, const Uuid&, backend::MediaDeliveryResult) override {}
};

}  // namespace zb::test
