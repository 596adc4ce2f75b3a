// Unpacking the recognizer's archive: flat names inside the target folder only, the program
// under its canonical name, and the entries that fail the archive.

#include "backend/speech/runtime_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "speech/zip_builder.hpp"
#include "support/temp_dir.hpp"

namespace zb::backend::testing {
namespace {

// The span only points into `text`, so the string must outlive its use. A temporary passed within
// the same call expression lives long enough.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every file under `folder`, by its path relative to the folder, with its mode.
std::map<std::string, unsigned> files_under(const std::filesystem::path& folder) {
  std::map<std::string, unsigned> files;
  // Folders are listed as well as files, so a subfolder made while unpacking would show up as an
  // extra entry.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // The mask keeps the nine permission bits and drops the file type, so a folder and a program
    // can both read 0755.
    files[std::filesystem::relative(entry.path(), folder).string()] = status.st_mode & 0777;
  }
  return files;
}

TEST(RuntimeEntryName, FlattensAndKeepsOnlyTheProgramAndLibraries) {
  // Both slashes separate folders and only the last part counts, so "../libx.so" becomes plain
  // "libx.so". A library must start with "lib" and have ".so" at the end or before a further dot,
  // which is why "libx.sox" is refused. A colon anywhere refuses the name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"whisper-cli", "whisper-cli"},
      {"a/b/Whisper-CLI", "whisper-cli"},
      {"a\\b\\WHISPER-CLI", "whisper-cli"},
      {"whisper-cli.exe", std::nullopt},
      {"../libx.so", "libx.so"},
      {"..\\..\\libggml.so.1.8", "libggml.so.1.8"},
      {"lib/..", std::nullopt},
      {"lib/.", std::nullopt},
      {"lib/", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"C:libx.so", std::nullopt},
      {"libc:x.so", std::nullopt},
      {"README.md", std::nullopt},
      {"ggml.dll", std::nullopt},
      {"notlib.so", std::nullopt},
      {"lib.so", "lib.so"},
      {"libx.sox", std::nullopt},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(runtime_entry_name(entry), expected) << entry;
  }
}

TEST(RuntimeArchive, UnpacksFlatIntoTheFolderOnly) {
  test::TempDir root;
  // The target lies one level below the root, so a file written through ".." would appear in the
  // listing of the root.
  const auto folder = root.path() / "staging";
  std::filesystem::create_directory(folder);
  const std::string archive = make_zip({
      {"release/", "", true},
      {"release/README.md", "read me"},
      {"release/bin/Whisper-CLI", "program"},
      {"release/lib/libwhisper.so.1", "first", false, ZIP_CM_STORE},
      {"../libx.so", "escaped"},
      {"lib/..", "parent"},
      {"other/libwhisper.so.1", "second"},
  });
  ASSERT_TRUE(unpack_runtime_archive(bytes_of(archive), folder));
  // The whole listing is compared, so the read-me, the "release" folder and the ".." entry must
  // leave no trace. The 0755 of "staging" itself comes from create_directory and assumes a umask
  // of 022.
  EXPECT_EQ(files_under(root.path()),
            (std::map<std::string, unsigned>{{"staging", 0755},
                                             {"staging/whisper-cli", 0755},
                                             {"staging/libwhisper.so.1", 0644},
                                             {"staging/libx.so", 0644}}));
  EXPECT_EQ(test::read_text_file(folder / "libwhisper.so.1"), "second") << "a later entry wins";
  EXPECT_EQ(test::read_text_file(folder / "whisper-cli"), "program");
}

TEST(RuntimeArchive, ReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir root;
  const auto folder = root.path() / "staging";
  std::filesystem::create_directory(folder);
  // The link dangles: writing through it would create "outside", whose absence is checked below.
  std::filesystem::create_symlink(root.path() / "outside", folder / "libx.so");
  ASSERT_TRUE(unpack_runtime_archive(
      bytes_of(make_zip({{"whisper-cli", "p"}, {"libx.so", "lib"}})), folder));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "outside"));
  // symlink_status looks at the entry itself, where a plain status would follow a link and report
  // its target.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "libx.so")));
}

TEST(RuntimeArchive, FailsOnEntriesItCannotTrust) {
  // The entry is stored uncompressed so that its text appears literally in the archive and can be
  // found. Changing one byte to another keeps every length and offset valid, and only the checksum
  // no longer fits.
  std::string corrupted = make_zip({{"whisper-cli", "PROGRAM-0123456789", false, ZIP_CM_STORE}});
  const auto at = corrupted.find("PROGRAM-0123456789");
  ASSERT_NE(at, std::string::npos);
  corrupted[at] = 'X';

  struct Case {
    const char* name;
    std::string archive;
    std::string_view failure;
  };
  // The bzip2 entry is a README that would never be unpacked, yet it fails the archive: the check
  // covers skipped entries too. A library without the program is not enough, and a folder named
  // like the program does not count as one.
  const std::vector<Case> cases = {
      {"not an archive", "PK\x03\x04 but nothing else", kRuntimeArchiveCorrupt},
      {"bzip2 entry", make_zip({{"whisper-cli", "p"}, {"README", "r", false, ZIP_CM_BZIP2}}),
       kRuntimeEntryUnreadable},
      {"encrypted entry", make_zip({{"whisper-cli", "p", false, ZIP_CM_DEFLATE, true}}),
       kRuntimeEntryUnreadable},
      {"checksum mismatch", corrupted, kRuntimeEntryNotUnpacked},
      {"no program", make_zip({{"bin/whisper-cli.exe", "p"}, {"libwhisper.so", "l"}}),
       kRuntimeProgramMissing},
      {"program only as a folder", make_zip({{"whisper-cli/", "", true}}), kRuntimeProgramMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps files left by one failure from influencing the next.
    test::TempDir folder;
    const auto result = unpack_runtime_archive(bytes_of(c.archive), folder.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failure);
  }
}

}  // namespace
}  // namespace zb::backend::testing
