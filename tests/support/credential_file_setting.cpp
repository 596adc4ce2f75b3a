/*
 * Installs a maker that looks the setting up again on each call, with an unset or empty variable
 * giving a null store.
 */
#include "support/credential_file_setting.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/account/credential_factory.hpp"
#include "support/file_credential_store.hpp"

namespace zb::test {

void use_credential_file_setting() {
  backend::set_credential_store_maker([]() -> std::shared_ptr<net::CredentialStore> {
    // The string copy supplies the terminating NUL that getenv needs and a string_view does not
    // promise.
    const char* path = std::getenv(std::string(kCredentialFileSetting).c_str());
    if (path == nullptr || *path == '\0') return nullptr;
    return std::make_shared<FileCredentialStore>(path);
  });
}

}  // namespace zb::test
