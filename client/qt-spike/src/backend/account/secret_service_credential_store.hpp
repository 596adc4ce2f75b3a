#pragma once

// The credential store of the Linux desktop: the freedesktop Secret Service on the session
// bus, through libsecret. Every call is synchronous.

#include <memory>
#include <string>
#include <string_view>

#include "zb/net/credential_store.hpp"

namespace zb::backend {

// Items carry this schema name and the attributes "service" (wire::kSessionCredentialService)
// and "account" (the entry's account); they go into the default collection.
inline constexpr std::string_view kSecretSchemaName = "com.tullavar.zembrik.Credential";

// The label of an entry's item: it names the entry and never holds a value.
std::string secret_item_label(std::string_view account);

// Values are kept as UTF-8 text with the content type "text/plain". Reads and writes map the
// Secret Service's answers onto the seam: no item is no value; no session bus, no Secret
// Service on it or a collection that stays locked is no storage access; a value that is not
// UTF-8 is bad encoding; any other error is a platform failure. There is no other place the
// values could go: without a Secret Service nothing is stored.
class SecretServiceCredentialStore final : public net::CredentialStore {
 public:
  Result<std::unique_ptr<net::CredentialEntry>> open(std::string_view account) override;
};

}  // namespace zb::backend
