#pragma once

// The preview of a file of this device still waiting to be uploaded, for a row whose content
// carries none: made from the staged copy on a worker thread, once per row and staged file, so
// that the interface thread never decodes an image and reloads of the message list never
// decode the same file again.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/media/shell_thumbnail.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

class QueuedThumbnails {
 public:
  // Called on the worker thread, one file at a time.
  using Maker = std::function<std::optional<ShellThumbnail>(const std::filesystem::path& path,
                                                            std::string_view mime)>;
  // At most this many rows are remembered; past it the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 256;

  explicit QueuedThumbnails(Maker make = make_shell_thumbnail);

  // "data:image/jpeg;base64,..." for the staged file of `client_event_id` once the worker has
  // made it from the store's staged copy as `mime`; "" while it is being made, when the file
  // gives none, and when the store holds no staged file. The first call for a row and staged
  // file hands it to the worker and returns at once. Failures are not reported.
  std::string data_url(const store::LocalStore& store, const Uuid& client_event_id,
                       std::string_view mime);

 private:
  struct Shared;
  // The worker: makes the waiting previews in turn and ends when none is left.
  static void make_waiting(const std::shared_ptr<Shared>& shared);

  // The made previews and the files waiting for the worker, which holds them too: a worker
  // still running when this object goes finishes alone.
  std::shared_ptr<Shared> shared_;
};

}  // namespace zb::backend
