#pragma once

// How an activation stores the account of the device it activated.

#include <filesystem>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"

namespace zb::backend {

// Opens the database at `db_path` (creating it when missing) and writes the local account
// row: a net::LocalAccountWriter.
Status write_local_account(const std::filesystem::path& db_path, const Uuid& user_id,
                           const Uuid& device_id, std::string_view display_name);

}  // namespace zb::backend
