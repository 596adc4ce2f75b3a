/*
 * Writes files through a plain stream and checks that both whole-file readers give back the same
 * bytes, and that a failure names the path and the system's reason.
 */
#include "zb/base/file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"

namespace zb {
namespace {

// The stream closes on return, so the bytes are in the file before a test reads it. Opening it
// also drops what an earlier, longer or shorter, file left at the path.
void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReadWholeFile, GivesEveryByteOfFilesOfAnySize) {
  const test::TempDir folder;
  SeededRandom random(3);
  for (const std::size_t size : {0, 1, 4095, 4096, 3 * 1024 * 1024 + 7}) {
    Bytes bytes(size);
    random.fill(bytes);
    const auto path = folder.path() / "file.bin";
    write(path, bytes);
    EXPECT_EQ(read_whole_file(path).value(), bytes) << size;
    EXPECT_EQ(read_whole_file_as_string(path).value(),
              std::string(bytes.begin(), bytes.end()))
        << size;
  }
}

TEST(ReadWholeFile, NamesThePathOfAFileThatCannotBeRead) {
  const test::TempDir folder;
  const auto missing = read_whole_file(folder.path() / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot open " + (folder.path() / "missing.bin").string() +
                                             ": No such file or directory");
  // A folder can be opened for reading and fails only at the read itself, hence "cannot read" here
  // and "cannot open" above.
  const auto folder_read = read_whole_file_as_string(folder.path());
  ASSERT_FALSE(folder_read);
  EXPECT_EQ(folder_read.error().to_string(),
            "cannot read " + folder.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace zb
