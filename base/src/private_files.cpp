#include "zb/base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zb {
namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;
// Opens what a path names without following a final symbolic link and without waiting on a
// pipe, only to look at it and change its mode.
constexpr int kInspectFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::unexpected<Error> refuse(const std::filesystem::path& path, std::string reason,
                              PrivateFileFailure kind, std::int64_t detail = 0) {
  return std::unexpected(
      Error(std::move(reason)).wrap(path.string()).set_code({kPrivateFileDomain, kind, detail}));
}

std::unexpected<Error> refuse_errno(const std::filesystem::path& path, std::string_view what,
                                    PrivateFileFailure kind) {
  const int error = errno;
  return refuse(path, std::string(what) + ": " + std::strerror(error), kind, error);
}

// Checks the owner and type of the open entry `fd` and clears the bits of group and others.
Status tighten(const std::filesystem::path& path, int fd, bool folder) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refuse_errno(path, "cannot read", kPrivateFileNotTightened);
  if (status.st_uid != ::geteuid()) {
    return refuse(path, "owned by another user (uid " + std::to_string(status.st_uid) + ")",
                  kPrivateFileOwnedByAnotherUser, status.st_uid);
  }
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    return refuse(path, folder ? "not a folder" : "not a regular file", kPrivateFileWrongType);
  }
  if ((status.st_mode & (kOthersBits | S_ISUID | S_ISGID)) == 0) return {};
  if (::fchmod(fd, status.st_mode & S_IRWXU) != 0) {
    return refuse_errno(path, "cannot make private", kPrivateFileNotTightened);
  }
  return {};
}

// Runs `tighten` on what `fd` opened and closes it.
Status tighten_and_close(const std::filesystem::path& path, int fd, bool folder) {
  auto tightened = tighten(path, fd, folder);
  ::close(fd);
  return tightened;
}

}  // namespace

Status create_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder.lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse_errno(partial, "cannot create folder", kPrivateFileNotCreated);
    }
  }
  // The folder itself may be a link to one elsewhere (a data folder moved to another disk).
  const int fd = ::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse_errno(folder, "cannot open folder", kPrivateFileNotCreated);
  return tighten_and_close(folder, fd, true);
}

Status create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return refuse_errno(path, "cannot create file", kPrivateFileNotCreated);
  fd = ::open(path.c_str(), kInspectFlags);
  if (fd < 0 && errno == ELOOP) return refuse(path, "not a regular file", kPrivateFileWrongType);
  if (fd < 0) return refuse_errno(path, "cannot open file", kPrivateFileNotCreated);
  return tighten_and_close(path, fd, false);
}

Status make_private_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kInspectFlags);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return refuse(path, "a symbolic link", kPrivateFileWrongType);
    return refuse_errno(path, "cannot open", kPrivateFileNotTightened);
  }
  struct stat status {};
  const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  return tighten_and_close(path, fd, folder);
}

}  // namespace zb
