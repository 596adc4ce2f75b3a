/*
 * Builds the environment the bridge tests install for their backends, and lets a test wait while
 * Qt events are still delivered. Backend work that reports through the event loop makes progress
 * during such a wait, which a plain sleep would block.
 */
#include "bridge/bridge_test_support.hpp"

#include <QtCore/QEventLoop>
#include <cstdlib>
#include <thread>
#include <utility>

#include "backend/runtime/worker_task.hpp"
#include "support/credential_file_setting.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

bridge::BackendEnvironment test_environment(std::shared_ptr<net::CredentialStore> fallback) {
  bridge::BackendEnvironment environment;
  environment.server_origin = "https://127.0.0.1:1";
  environment.credential_store = [fallback]() -> std::shared_ptr<net::CredentialStore> {
    // Looked up when the backend asks for its store, so setting the variable after the environment
    // is built still works; an empty value counts as unset.
    const char* path = std::getenv(std::string(kCredentialFileSetting).c_str());
    if (path != nullptr && *path != '\0') return std::make_shared<FileCredentialStore>(path);
    return fallback;
  };
  environment.new_runtime = backend::new_operation_runtime;
  return environment;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // Checked after done(), so a condition that already holds succeeds even with a zero deadline.
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string startup_log(const std::filesystem::path& local_app_data) {
  return read_text_file(local_app_data / "Zembrik" / "startup.log");
}

}  // namespace zb::test
