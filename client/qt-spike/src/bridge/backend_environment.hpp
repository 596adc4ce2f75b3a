#pragma once

// The process-wide services of every ChatBackend, installed before the first one exists (QML
// constructs it without arguments): the program installs the real ones, a test its doubles.

#include <functional>
#include <memory>
#include <string>

#include "backend/platform/audio_devices.hpp"
#include "backend/platform/consent_gate.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bridge/neighbour_tasks.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/sync/new_event_notifications.hpp"

namespace zb::bridge {

// Called at every ChatBackend construction, so each backend gets its own store as the
// factory's settings stand at that moment.
using CredentialStoreFactory = std::function<std::shared_ptr<net::CredentialStore>()>;

// A worker's run time, or the fixed text when it cannot be built.
using RuntimeFactory = backend::OperationRuntimeFactory;

// Makes the engine of one call.
using CallEngineFactory = std::function<std::unique_ptr<backend::CallEngine>()>;

// A notifier that raises nothing.
sync::Notifier& silent_notifier();
// A presence gate that is never available: it lets no operation through.
platform::ConsentGate& unavailable_consent_gate();

struct BackendEnvironment {
  // The canonical server origin of every client of the backend.
  std::string server_origin;
  CredentialStoreFactory credential_store;
  // These must outlive every backend and worker.
  const Clock* wall_clock = &SystemClock::instance();
  const MonotonicClock* monotonic_clock = &SteadyClock::instance();
  RandomSource* random = &SystemRandom::instance();
  // The sync loop's toasts and sounds; the program binds the desktop's.
  sync::Notifier* notifier = &silent_notifier();
  // The presence gate of trusted-device changes; the program binds the system's.
  platform::ConsentGate* consent_gate = &unavailable_consent_gate();
  RuntimeFactory new_runtime;
  // The microphone of the voice notes and the speaker of the interface sounds; none: no
  // devices.
  std::shared_ptr<platform::AudioHost> audio;
  NeighbourTasks tasks;
  // One engine for each call that runs: the program's runs the media layer on the sound
  // server's devices.
  CallEngineFactory call_engine;
};

// The program's services: the origin of ZB_SERVER_ORIGIN or the build's default (a
// non-canonical setting is an error), the credential factory of the backend (the Secret
// Service), the system clocks and random source, the desktop's toasts and the polkit
// presence gate, the sound server's audio devices, new_operation_runtime, the real tasks and
// the call engine on the media layer.
Result<BackendEnvironment> program_environment();
// The same services without a server origin: what a program with an unusable origin runs on.
BackendEnvironment program_services();

// Replaces the environment; later constructions and workers use the new one. Interface
// thread only, never while a worker it started still runs.
void install_backend_environment(BackendEnvironment environment);

// The installed environment; throws std::logic_error when none was installed.
const BackendEnvironment& backend_environment();

}  // namespace zb::bridge
