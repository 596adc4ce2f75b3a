#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// The key-value settings and markers of `client_metadata`. Neither keys nor values are
// checked: an empty key or value is kept as it is.
Result<std::optional<std::string>> get_client_metadata(const LocalStore& store,
                                                       std::string_view key);
Status set_client_metadata(const LocalStore& store, std::string_view key, std::string_view value);
// Removes the key's row; a key that was never stored is no error.
Status remove_client_metadata(const LocalStore& store, std::string_view key);

// A yes/no preference kept in `client_metadata`: exactly "1", or "true" in any ASCII case, is
// yes; any other stored value is no. Without a store, when the read fails or when the key was
// never stored, the preference is yes.
bool load_bool_preference(const std::optional<LocalStore>& store, std::string_view key);

}  // namespace zb::store
