#include "zb/base/direct_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zb {
namespace {

AlignedBuffer staging_buffer() {
  return AlignedBuffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(kDirectFileBlock, kDirectFileStaging)));
}

// Turns direct transfers on or off for an open file; false when the file system refuses.
bool set_direct(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

int open_for_reading(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd >= 0 || errno != EINVAL) return fd;
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

void AlignedFree::operator()(std::uint8_t* bytes) const {
  std::free(bytes);
}

DirectFileWriter::DirectFileWriter(int fd)
    : fd_(fd), staging_(staging_buffer()), direct_(staging_ && set_direct(fd, true)) {}

int DirectFileWriter::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!direct_) return write_buffered(bytes.data(), bytes.size());
    const std::size_t taken = std::min(bytes.size(), kDirectFileStaging - staged_);
    std::memcpy(staging_.get() + staged_, bytes.data(), taken);
    staged_ += taken;
    bytes = bytes.subspan(taken);
    if (staged_ == kDirectFileStaging) {
      if (const int error = write_staged(staged_); error != 0) return error;
    }
  }
  return 0;
}

int DirectFileWriter::finish() {
  if (!direct_) return 0;
  if (const std::size_t aligned = staged_ - staged_ % kDirectFileBlock; aligned > 0) {
    if (const int error = write_staged(aligned); error != 0) return error;
  }
  if (staged_ == 0) return 0;
  // The rest, shorter than a block, now at the start of the staging buffer, goes through the
  // page cache.
  direct_ = false;
  if (!set_direct(fd_, false)) return errno;
  return write_buffered(staging_.get(), std::exchange(staged_, 0));
}

// Writes the first `count` staged bytes, a multiple of the block, and keeps the others at the
// start of the staging buffer. A file system that refuses a direct write, or writes only part of
// it, gets the rest through ordinary writes from then on.
int DirectFileWriter::write_staged(std::size_t count) {
  std::size_t written = 0;
  while (written < count && direct_) {
    const ssize_t done = ::write(fd_, staging_.get() + written, count - written);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno != EINVAL) return errno;
    if (done <= 0 || static_cast<std::size_t>(done) % kDirectFileBlock != 0) {
      direct_ = false;
      if (!set_direct(fd_, false)) return errno;
    }
    if (done > 0) written += static_cast<std::size_t>(done);
  }
  if (written < count) {
    if (const int error = write_buffered(staging_.get() + written, count - written); error != 0) {
      return error;
    }
  }
  std::memmove(staging_.get(), staging_.get() + count, staged_ - count);
  staged_ -= count;
  return 0;
}

int DirectFileWriter::write_buffered(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t done = ::write(fd_, bytes, count);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    if (done == 0) return EIO;
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  return 0;
}

DirectFileReader::DirectFileReader(const char* path) : fd_(open_for_reading(path)) {
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    error_ = errno;
    return;
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  staging_ = staging_buffer();
  if (!staging_) error_ = ENOMEM;
  direct_ = (::fcntl(fd_, F_GETFL) & O_DIRECT) != 0;
}

DirectFileReader::~DirectFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

int DirectFileReader::next(std::size_t most, std::span<const std::uint8_t>& piece) {
  if (error_ != 0) return error_;
  const std::size_t wanted = std::min(most, kDirectFileStaging);
  for (;;) {
    const ssize_t got = ::read(fd_, staging_.get(), wanted);
    if (got < 0 && errno == EINTR) continue;
    // A direct read refused, or one at the unaligned end after a short read: read on ordinarily.
    if (got < 0 && errno == EINVAL && direct_) {
      direct_ = false;
      if (!set_direct(fd_, false)) return errno;
      continue;
    }
    if (got < 0) return errno;
    piece = std::span<const std::uint8_t>(staging_.get(), static_cast<std::size_t>(got));
    return 0;
  }
}

int read_file_direct(const char* path, std::string& out) {
  DirectFileReader reader(path);
  if (reader.error() != 0) return reader.error();
  out.clear();
  out.reserve(static_cast<std::size_t>(reader.size()));
  for (;;) {
    std::span<const std::uint8_t> piece;
    if (const int error = reader.next(kDirectFileStaging, piece); error != 0) return error;
    if (piece.empty()) return 0;
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
}

}  // namespace zb
