#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// The account this device belongs to, kept in the single row of `local_account`.
struct LocalAccount {
  Uuid user_id;
  Uuid device_id;
  std::string display_name;  // 1 to 96 bytes of UTF-8, not whitespace alone; kept untrimmed

  friend bool operator==(const LocalAccount&, const LocalAccount&) = default;
};

// The rule of a stored display name: valid UTF-8 of 1..=96 bytes, not whitespace alone.
Status check_display_name(std::string_view name);

Result<std::optional<LocalAccount>> load_local_account(const LocalStore& store);
// Checks the display name before the database is opened, then writes the row.
Status save_local_account(const LocalStore& store, const LocalAccount& account);

}  // namespace zb::store
