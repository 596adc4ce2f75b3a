#pragma once

// What every backend task that talks to the server as this device starts from.

#include <string>

#include "zb/base/uuid.hpp"
#include "zb/net/api_client.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

// The local store, the server's origin, this device's session and the key of its stored
// encryption state. Each task's input record adds what that task needs on top; the task owns
// its record.
struct TaskInput {
  store::LocalStore store;
  std::string origin;
  std::string access_token;
  Uuid device_id;
  net::PickleKey state_key{};
};

}  // namespace zb::backend
