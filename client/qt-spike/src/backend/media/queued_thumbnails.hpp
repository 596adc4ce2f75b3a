#pragma once

// The preview of a file of this device still waiting to be uploaded, for a row whose content
// carries none: made from the staged copy on the interface thread, once per row and staged
// file, so that reloads of the message list never decode the same file again.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/media/shell_thumbnail.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

class QueuedThumbnails {
 public:
  using Maker = std::function<std::optional<ShellThumbnail>(const std::filesystem::path& path,
                                                            std::string_view mime)>;
  // At most this many rows are remembered; past it the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 256;

  explicit QueuedThumbnails(Maker make = make_shell_thumbnail);

  // "data:image/jpeg;base64,..." for the staged file of `client_event_id` when the store
  // holds one and it gives a thumbnail as `mime`; "" otherwise. Failures are not reported.
  std::string data_url(const store::LocalStore& store, const Uuid& client_event_id,
                       std::string_view mime);

 private:
  Maker make_;
  // By row and staged path; "" remembers that the file gave none.
  std::map<std::pair<Uuid, std::string>, std::string> urls_;
};

}  // namespace zb::backend
