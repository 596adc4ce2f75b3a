/*
 * Builds the environment of one calling device from a test default, then installs it together with
 * the Qt log handler and the log sink. The credential store and the call engine go in as
 * factories, so each is built when the factory is called, not here.
 */
#include "bridge/calling_devices.hpp"

#include <memory>

#include "backend/logs/backend_log.hpp"
#include "backend/logs/qt_log.hpp"
#include "bridge/bridge_test_support.hpp"
#include "e2e/call_e2e_support.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

void install_calling_device_environment(const std::string& origin,
                                        const std::filesystem::path& credential_file, double hz) {
  auto environment = test_environment(nullptr);
  environment.server_origin = origin;
  // The path is captured by value because the factory can run after this function has returned.
  environment.credential_store = [credential_file]() -> std::shared_ptr<net::CredentialStore> {
    return std::make_shared<FileCredentialStore>(credential_file);
  };
  // The speaker's recordings go with the process.
  static TempDir speaker;
  // Made once and captured by the factory below, so engines built from this environment share one
  // sound double.
  auto sound = std::make_shared<e2e::CallSound>(hz, speaker.path());
  environment.call_engine = [sound]() -> std::unique_ptr<backend::CallEngine> {
    return std::make_unique<call::WebrtcCallEngine>(
        call::CallEngineOptions{sound, SteadyClock::instance(), SystemRandom::instance(),
                                e2e::call_path_settings(e2e::CallPath::direct, "", "")});
  };
  bridge::install_backend_environment(environment);
  backend::install_qt_log_handler();
  net::set_log_sink(backend::backend_log_sink());
}

}  // namespace zb::test
