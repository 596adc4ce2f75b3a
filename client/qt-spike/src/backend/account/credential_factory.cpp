/*
 * Builds a credential store by asking the installed maker first and falling back to the Secret
 * Service.
 */
#include "backend/account/credential_factory.hpp"

#include <mutex>
#include <utility>

#include "backend/account/secret_service_credential_store.hpp"

namespace zb::backend {
namespace {

std::mutex maker_mutex;
CredentialStoreMaker installed_maker;

}  // namespace

std::shared_ptr<net::CredentialStore> make_credential_store() {
  CredentialStoreMaker maker;
  {
    // Only the copy is made under the lock; the maker runs outside it, so it may call
    // set_credential_store_maker without deadlock.
    const std::lock_guard lock(maker_mutex);
    maker = installed_maker;
  }
  if (maker) {
    if (auto store = maker()) return store;
  }
  return std::make_shared<SecretServiceCredentialStore>();
}

void set_credential_store_maker(CredentialStoreMaker maker) {
  const std::lock_guard lock(maker_mutex);
  installed_maker = std::move(maker);
}

}  // namespace zb::backend
