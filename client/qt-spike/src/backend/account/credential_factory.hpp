#pragma once

// Where a backend gets its credential store. The program always gets the desktop's Secret
// Service; only a test program can put another store in front of it.

#include <functional>
#include <memory>

#include "zb/net/credential_store.hpp"

namespace zb::backend {

// Makes the store of one backend. The backend's environment calls it at every construction,
// so a maker that looks at its settings sees them as they are at that moment.
std::shared_ptr<net::CredentialStore> make_credential_store();

// A test program's maker: a store, or null to leave that construction to the Secret Service.
using CredentialStoreMaker = std::function<std::shared_ptr<net::CredentialStore>()>;

// Puts `maker` before the Secret Service for every later make_credential_store; an empty maker
// takes it away again. The program never calls it.
void set_credential_store_maker(CredentialStoreMaker maker);

}  // namespace zb::backend
