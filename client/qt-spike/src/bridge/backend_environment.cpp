#include "bridge/backend_environment.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "backend/account/credential_factory.hpp"
#include "backend/platform/polkit_consent_gate.hpp"
#include "backend/platform/pulse_audio.hpp"
#include "backend/platform/system_notification.hpp"
#include "backend/runtime/worker_task.hpp"
#include "webrtc_call/webrtc_call_engine.hpp"
#include "zb/net/server_origin.hpp"

namespace zb::bridge {
namespace {

// Created on first use and empty until an environment is installed. Access to it takes no lock.
std::optional<BackendEnvironment>& installed() {
  static std::optional<BackendEnvironment> environment;
  return environment;
}

class SilentNotifier final : public sync::Notifier {
 public:
  void show_toast(sync::Toast) override {}
  void play_sound(std::string_view) override {}
};

class UnavailableConsentGate final : public platform::ConsentGate {
 public:
  void require_windows_hello(std::string_view, platform::ConsentAnswer answer) override {
    // The answer is given before the call returns, so a caller must be ready for it to run inside
    // its own call.
    answer(std::unexpected(std::string(platform::kConsentUnavailable)));
  }
};

}  // namespace

sync::Notifier& silent_notifier() {
  static SilentNotifier notifier;
  return notifier;
}

platform::ConsentGate& unavailable_consent_gate() {
  static UnavailableConsentGate gate;
  return gate;
}

// Does not set `server_origin`; program_environment adds it.
BackendEnvironment program_services() {
  BackendEnvironment environment;
  environment.notifier = &platform::desktop_notifier();
  environment.consent_gate = &platform::polkit_consent_gate();
  environment.credential_store = backend::make_credential_store;
  environment.new_runtime = backend::new_operation_runtime;
  environment.audio = platform::pulse_audio_host();
  // The lambda holds its own copy of `audio`, because the local `environment` is gone by the time
  // it runs. Each call makes a new engine.
  environment.call_engine = [audio = environment.audio]() -> std::unique_ptr<backend::CallEngine> {
    return std::make_unique<call::WebrtcCallEngine>(call::CallEngineOptions{
        audio, SteadyClock::instance(), SystemRandom::instance(), std::nullopt});
  };
  return environment;
}

Result<BackendEnvironment> program_environment() {
  auto origin = net::default_server_origin();
  // The origin is settled first, so on its error no service is touched.
  if (!origin) return std::unexpected(std::move(origin.error()));
  BackendEnvironment environment = program_services();
  environment.server_origin = std::move(*origin);
  return environment;
}

// A later call replaces the earlier environment, and references already given out by
// backend_environment then show the new one.
void install_backend_environment(BackendEnvironment environment) {
  installed() = std::move(environment);
}

const BackendEnvironment& backend_environment() {
  // Asking too early is a mistake in the program's start-up order, hence an exception and not an
  // error value.
  if (!installed()) throw std::logic_error("the backend environment is not installed");
  return *installed();
}

}  // namespace zb::bridge
