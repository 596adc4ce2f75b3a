/*
 * Writes a file so that its final name appears only once the content is complete. Bytes go to a
 * hidden temporary file beside the destination, and commit flushes, closes and renames it. Until
 * that rename succeeds, destroying the object deletes the temporary, so a failed write leaves any
 * existing destination untouched. Errors carry a local-file domain and the errno value.
 */
#include "zb/delivery/partial_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "zb/delivery/blob_download.hpp"

namespace zb::delivery {
namespace {

Error file_error(std::string_view step, const std::filesystem::path& path, int error_number) {
  return Error(fmt::format("{} {}: {}", step, path.string(),
                           std::generic_category().message(error_number)))
      .set_code({kLocalFileErrorDomain, 0, error_number});
}

// Six random bytes become twelve hex digits; the zero padding keeps the length fixed, so byte 10
// gives "0a".
std::string random_suffix(RandomSource& random) {
  std::uint8_t bytes[6];
  random.fill(bytes);
  std::string out;
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

bool is_local_file_error(const Error& error) {
  return error.code() && error.code()->domain == kLocalFileErrorDomain;
}

Result<std::unique_ptr<PartialFile>> PartialFile::create(std::filesystem::path destination,
                                                         RandomSource& random) {
  // Staying in the destination's directory keeps the later rename within one filesystem, where it
  // replaces the target in one step. For "a.txt" the name is ".a.txt.", twelve hex digits, then
  // ".partial".
  std::filesystem::path temporary =
      destination.parent_path() /
      fmt::format(".{}.{}.partial", destination.filename().string(), random_suffix(random));
  // Decrypted content is for this user alone: no other account may read it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file_error("create", temporary, errno));
  return std::make_unique<PartialFile>(std::move(destination), std::move(temporary), fd);
}

PartialFile::PartialFile(std::filesystem::path destination, std::filesystem::path temporary,
                         int fd)
    : destination_(std::move(destination)),
      temporary_(std::move(temporary)),
      fd_(fd),
      writer_(fd) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

Status PartialFile::append(std::span<const std::uint8_t> bytes) {
  if (const int error = writer_.append(bytes); error != 0) {
    return std::unexpected(file_error("write", temporary_, error));
  }
  return Status{};
}

Status PartialFile::commit() {
  if (const int error = writer_.finish(); error != 0) {
    return std::unexpected(file_error("write", temporary_, error));
  }
  // The data must reach storage before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd_) != 0) return std::unexpected(file_error("write", temporary_, errno));
  const int closed = ::close(fd_);
  // Cleared even when close failed, so the destructor cannot close a descriptor number that may
  // already be reused.
  fd_ = -1;
  if (closed != 0) return std::unexpected(file_error("write", temporary_, errno));
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    return std::unexpected(file_error("move into place", destination_, errno));
  }
  committed_ = true;
  return Status{};
}

Status write_file_completely(const std::filesystem::path& destination,
                             std::span<const std::uint8_t> bytes) {
  auto file = PartialFile::create(destination);
  if (!file) return std::unexpected(std::move(file.error()));
  // An early return destroys the file object, which removes the temporary.
  if (auto written = (*file)->append(bytes); !written) return written;
  return (*file)->commit();
}

}  // namespace zb::delivery
