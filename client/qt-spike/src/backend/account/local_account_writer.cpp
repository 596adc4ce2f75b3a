/*
 * Opens the store for a single write of the account row and hands back the error of whichever step
 * fails.
 */
#include "backend/account/local_account_writer.hpp"

#include <string>

#include "zb/store/local_account.hpp"

namespace zb::backend {

Status write_local_account(const std::filesystem::path& db_path, const Uuid& user_id,
                           const Uuid& device_id, std::string_view display_name) {
  auto store = store::open_local_store(db_path);
  if (!store) return std::unexpected(std::move(store.error()));
  return store::save_local_account(*store, {user_id, device_id, std::string(display_name)});
}

}  // namespace zb::backend
