#include "bridge/backend_environment.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "backend/credential_factory.hpp"
#include "backend/worker_task.hpp"
#include "zb/net/server_origin.hpp"

namespace zb::bridge {
namespace {

std::optional<BackendEnvironment>& installed() {
  static std::optional<BackendEnvironment> environment;
  return environment;
}

}  // namespace

Result<BackendEnvironment> program_environment() {
  auto origin = net::default_server_origin();
  if (!origin) return std::unexpected(std::move(origin.error()));
  BackendEnvironment environment;
  environment.server_origin = std::move(*origin);
  environment.credential_store = backend::make_credential_store;
  environment.new_runtime = backend::new_operation_runtime;
  return environment;
}

void install_backend_environment(BackendEnvironment environment) {
  installed() = std::move(environment);
}

const BackendEnvironment& backend_environment() {
  if (!installed()) throw std::logic_error("the backend environment is not installed");
  return *installed();
}

}  // namespace zb::bridge
