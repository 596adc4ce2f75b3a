#pragma once

// A file that others will read, written under a temporary name beside its final path and moved
// there only once it is complete, so that nobody ever opens a half-written file by its name.
// The file is synced before it is moved, so its bytes go to the disk as they come, past the page
// cache (zb/base/direct_file.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "zb/base/direct_file.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"

namespace zb::delivery {

// Every error of a partial file carries the code of `kLocalFileErrorDomain` (blob_download.hpp)
// and the system's words for the failure.
class PartialFile {
 public:
  // Creates a new, empty temporary file in the folder of `destination`: a hidden name made of
  // the destination's name and a random suffix, never the destination itself. It is readable
  // and writable by its owner only (mode 0600), and keeps that mode at the destination.
  static Result<std::unique_ptr<PartialFile>> create(
      std::filesystem::path destination, RandomSource& random = SystemRandom::instance());
  // Removes the temporary file unless it was committed.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Appends all of `bytes`; a rest shorter than a disk block waits for the next call or commit.
  Status append(std::span<const std::uint8_t> bytes);
  // Flushes and closes the file and renames it to the destination, replacing a file there.
  Status commit();

  PartialFile(std::filesystem::path destination, std::filesystem::path temporary, int fd);

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  DirectFileWriter writer_;
  bool committed_ = false;
};

// Writes `bytes` to `destination` through a partial file.
Status write_file_completely(const std::filesystem::path& destination,
                             std::span<const std::uint8_t> bytes);

}  // namespace zb::delivery
