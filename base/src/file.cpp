/*
 * Reads a whole file into bytes or a string through one shared template. A local guard owns the
 * descriptor, so each return closes it, and a failed system call comes back as an error naming the
 * path.
 */
#include "zb/base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until the end of the file, which may lie before or after the size measured at first.
template <class Buffer>
Result<Buffer> read_into(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  Buffer buffer;
  // The extra byte lets the end show without growing: a 100-byte file fills 100 of 101 bytes, then
  // read returns 0. It also keeps the buffer non-empty when the measured size is 0; an empty one
  // would stay empty when doubled, and a read of zero bytes would look like the end.
  buffer.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace

Result<Bytes> read_whole_file(const std::filesystem::path& path) { return read_into<Bytes>(path); }

Result<std::string> read_whole_file_as_string(const std::filesystem::path& path) {
  return read_into<std::string>(path);
}

}  // namespace zb
