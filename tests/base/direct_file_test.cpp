#include "zb/base/direct_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"
#include "zb/base/file.hpp"
#include "zb/base/random.hpp"

namespace zb {
namespace {

constexpr std::size_t kBlock = kDirectFileBlock;
constexpr std::size_t kStaging = kDirectFileStaging;

// Sizes around the block and the staging buffer, where the writer changes what it does.
const std::size_t kSizes[] = {0,
                              1,
                              kBlock - 1,
                              kBlock,
                              kBlock + 1,
                              kStaging - 1,
                              kStaging,
                              kStaging + 1,
                              2 * kStaging + 3 * kBlock + 17};

Bytes random_bytes(std::size_t size) {
  SeededRandom random(size);
  Bytes bytes(size);
  random.fill(bytes);
  return bytes;
}

int create(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Writes `bytes` in pieces of `piece` bytes (the last one shorter) and closes the file.
int write_in_pieces(const std::filesystem::path& path, const Bytes& bytes, std::size_t piece) {
  const int fd = create(path);
  if (fd < 0) return errno;
  int error = 0;
  {
    DirectFileWriter writer(fd);
    for (std::size_t at = 0; at < bytes.size() && error == 0; at += piece) {
      error = writer.append(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    if (error == 0) error = writer.finish();
  }
  ::close(fd);
  return error;
}

TEST(DirectFileWriter, WritesEveryByteWhateverTheSizesOfTheFileAndItsPieces) {
  const test::TempDir folder;
  const auto path = folder.path() / "file.bin";
  for (const std::size_t size : kSizes) {
    const Bytes bytes = random_bytes(size);
    for (const std::size_t piece :
         {std::size_t{1000}, kBlock, kStaging + 5, std::size_t{64} << 20}) {
      ASSERT_EQ(write_in_pieces(path, bytes, piece), 0) << size << " in " << piece;
      EXPECT_EQ(read_whole_file(path).value(), bytes) << size << " in " << piece;
    }
  }
}

// The point of the writer: the file's whole blocks reach the disk without filling the page cache.
TEST(DirectFileWriter, LeavesTheWholeBlocksOfTheFileOutOfThePageCache) {
  const test::TempDir folder;
  const auto path = folder.path() / "file.bin";
  {
    struct statfs filesystem {};
    const int probe = create(path);
    const bool direct = ::fcntl(probe, F_SETFL, ::fcntl(probe, F_GETFL) | O_DIRECT) == 0 &&
                        ::fstatfs(probe, &filesystem) == 0 && filesystem.f_type != TMPFS_MAGIC;
    ::close(probe);
    // On tmpfs the page cache is the file's only storage.
    if (!direct) GTEST_SKIP() << "the temporary folder refuses direct writes or is tmpfs";
  }
  const std::size_t size = 2 * kStaging + 100;
  ASSERT_EQ(write_in_pieces(path, random_bytes(size), 3000), 0);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::size_t pages = (size + kBlock - 1) / kBlock;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(mapped, size, resident.data()), 0);
  ::munmap(mapped, size);
  std::size_t cached = 0;
  for (const unsigned char page : resident) cached += page & 1;
  EXPECT_LE(cached, 1u) << "of " << pages << " pages";  // at most the short last one
}

TEST(DirectFileWriter, GivesTheSystemsErrorWhenTheFileCannotBeWritten) {
  const test::TempDir folder;
  const auto path = folder.path() / "file.bin";
  ::close(create(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  DirectFileWriter writer(fd);
  const Bytes bytes = random_bytes(kStaging + 10);
  EXPECT_EQ(writer.append(bytes), EBADF);
  ::close(fd);

  const int small = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  DirectFileWriter small_writer(small);
  EXPECT_EQ(small_writer.append(std::span(bytes).first(10)), 0);  // only staged so far
  EXPECT_EQ(small_writer.finish(), EBADF);
  ::close(small);
}

// The whole file at once, and pieces of one block, of a size between and of the whole staging
// buffer: each piece at most the size asked for, together every byte in order, then an empty
// piece at the end.
TEST(ReadFileDirect, GivesEveryByteOfFilesOfAnySizeWholeOrInPieces) {
  const test::TempDir folder;
  const auto path = folder.path() / "file.bin";
  for (const std::size_t size : kSizes) {
    const Bytes bytes = random_bytes(size);
    ASSERT_EQ(write_in_pieces(path, bytes, kStaging), 0) << size;
    std::string whole = "left over";
    ASSERT_EQ(read_file_direct(path.c_str(), whole), 0) << size;
    EXPECT_EQ(whole, std::string(bytes.begin(), bytes.end())) << size;
    for (const std::size_t most : {kBlock, 64 * kBlock, kStaging}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << most);
      DirectFileReader reader(path.c_str());
      ASSERT_EQ(reader.error(), 0);
      EXPECT_EQ(reader.size(), size);
      Bytes read;
      std::span<const std::uint8_t> piece;
      do {
        ASSERT_EQ(reader.next(most, piece), 0);
        EXPECT_LE(piece.size(), most);
        read.insert(read.end(), piece.begin(), piece.end());
      } while (!piece.empty() && read.size() <= size);
      EXPECT_EQ(read, bytes);
    }
  }
}

TEST(ReadFileDirect, GivesTheSystemsErrorForAFileThatCannotBeRead) {
  const test::TempDir folder;
  std::string read;
  EXPECT_EQ(read_file_direct((folder.path() / "missing.bin").c_str(), read), ENOENT);
  EXPECT_EQ(read_file_direct(folder.path().c_str(), read), EISDIR);
  EXPECT_EQ(DirectFileReader((folder.path() / "missing.bin").c_str()).error(), ENOENT);
  std::span<const std::uint8_t> piece;
  EXPECT_EQ(DirectFileReader(folder.path().c_str()).next(kBlock, piece), EISDIR);
}

}  // namespace
}  // namespace zb
