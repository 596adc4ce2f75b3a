#pragma once

// What the bridge tests share: the test environment of the backends, waiting on the event
// loop, and the backend log of the test.

#include <QtCore/QCoreApplication>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bridge/backend_environment.hpp"
#include "support/memory_credential_store.hpp"

namespace zb::test {

// The environment of a test program: every backend gets the file-backed store on
// ZB_TEST_CREDENTIAL_FILE when it is set at its construction, else `fallback`.
bridge::BackendEnvironment test_environment(std::shared_ptr<net::CredentialStore> fallback);

// Runs the event loop until `done` holds or `deadline` passes; whether it held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The backend log ("startup.log") under the data folder `local_app_data`.
std::string startup_log(const std::filesystem::path& local_app_data);

}  // namespace zb::test
