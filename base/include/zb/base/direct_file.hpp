#pragma once

// Large files moved past the page cache. A file that has to be on the disk before anyone relies
// on it (a stored blob, a download that is synced before it is renamed into place) gains nothing
// from keeping its bytes in the page cache, but pays for filling fresh pages of it, which costs
// more than the disk write itself on machines that hand freed memory back to their host.
// Direct transfers need block-aligned buffers, offsets and lengths, so the bytes pass through one
// aligned staging buffer; where the file system refuses direct transfers, the same calls fall
// back to ordinary ones. Errors are the system's error numbers (0: none).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zb {

inline constexpr std::size_t kDirectFileBlock = 4096;
inline constexpr std::size_t kDirectFileStaging = 4 * 1024 * 1024;

struct AlignedFree {
  void operator()(std::uint8_t* bytes) const;
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

// Appends to a file descriptor it borrows, which must be open for writing and empty.
class DirectFileWriter {
 public:
  explicit DirectFileWriter(int fd);

  // Writes all of `bytes` except an unaligned rest, which stays staged for the next call.
  int append(std::span<const std::uint8_t> bytes);
  // Writes the staged rest; the file then holds every appended byte. Call once, last.
  int finish();

 private:
  int write_staged(std::size_t count);
  int write_buffered(const std::uint8_t* bytes, std::size_t count);

  int fd_;
  AlignedBuffer staging_;
  bool direct_;
  std::size_t staged_ = 0;
};

// Reads a file from its start, directly or ordinarily where that is refused, one piece at a
// time, so that a caller can pass each piece on while the disk is still to give the next.
class DirectFileReader {
 public:
  // Opens the file; `error()` is the system's error number when that failed.
  explicit DirectFileReader(const char* path);
  ~DirectFileReader();
  DirectFileReader(const DirectFileReader&) = delete;
  DirectFileReader& operator=(const DirectFileReader&) = delete;

  int error() const { return error_; }
  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // The next piece of at most `most` bytes (a multiple of the block, at most the staging size),
  // empty at the end of the file; it stays valid until the next call.
  int next(std::size_t most, std::span<const std::uint8_t>& piece);

 private:
  int fd_ = -1;
  int error_ = 0;
  std::uint64_t size_ = 0;
  AlignedBuffer staging_;
  bool direct_ = false;
};

// The whole content of a file read directly, or ordinarily where that is refused, into `out`.
int read_file_direct(const char* path, std::string& out);

}  // namespace zb
