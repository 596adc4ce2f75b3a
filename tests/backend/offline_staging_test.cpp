/*
 * Exercises the copies that attachments and voice notes get in a folder beside the client
 * database, using real files below a temporary root. Both staging functions first obtain that
 * folder, so its failure text comes back through them, and then write a file named by the item's
 * id and the given extension. The tests check the exact bytes, the replacement of older files, the
 * wording of errors and that failed attachment copies leave no file behind.
 */
#include "backend/attachments/offline_staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zb::backend {
namespace {

namespace fs = std::filesystem;

// Fixed, so that expected file names can be written out in full.
const Uuid kItem = *Uuid::parse("0b6f3c52-1d7e-4a90-9c3b-5e2f8a4d7c61");

// Truncates a file that exists. The temporary stream closes at the end of the statement, so the
// bytes are there for the next line to read.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class OfflineStaging : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in order of declaration.
  test::TempDir root;
  fs::path database = root.path() / "client.sqlite3";
  fs::path folder = root.path() / "outbox-media";
};

TEST_F(OfflineStaging, FolderLiesBesideTheDatabaseAndIsCreatedOnce) {
  ASSERT_FALSE(fs::exists(folder));
  const auto made = outbox_media_dir(database);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder);
  ASSERT_TRUE(fs::is_directory(folder));
  // A marker that would vanish if the second call emptied or recreated the folder.
  write_file(folder / "kept", "x");
  const auto again = outbox_media_dir(database);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, folder);
  EXPECT_TRUE(fs::exists(folder / "kept"));
  // The third argument changes the folder's name but not its place beside the database.
  EXPECT_EQ(outbox_media_dir(database, kSavedMediaFolder).value(), root.path() / "saved-media");
}

TEST_F(OfflineStaging, FolderFailuresNameTheCause) {
  // A plain file stands where the database's parent folder should be, so creating a folder below
  // it fails with ENOTDIR, code 20.
  write_file(root.path() / "plain", "not a folder");
  EXPECT_EQ(outbox_media_dir(root.path() / "plain" / "client.sqlite3").error(),
            "Папка очереди: Not a directory (os error 20)");
  // A bare file name has no parent path, so there is nowhere to put the folder, and the error
  // carries no system code.
  EXPECT_EQ(outbox_media_dir("client.sqlite3").error(), "Не удалось определить папку очереди");
  // The folder's failure text reaches the callers unchanged.
  EXPECT_EQ(stage_attachment_copy("client.sqlite3", kItem, root.path() / "any", "file").error(),
            "Не удалось определить папку очереди");
  const std::array<std::uint8_t, 1> byte{1};
  EXPECT_EQ(stage_voice_note(root.path() / "plain" / "db", kItem, byte, "wav").error(),
            "Папка очереди: Not a directory (os error 20)");
}

TEST_F(OfflineStaging, CopyIsNamedByTheItemAndHoldsTheSourceBytes) {
  const fs::path photo = root.path() / "holiday photo.JPG";
  // The explicit length keeps the zero byte in the middle: 4 + 6 + 1 + 6 = 17 bytes. Without it
  // the string would end after " jpeg ".
  const std::string content("\xFF\xD8\xFF\xE0 jpeg \0 bytes", 17);
  write_file(photo, content);
  fs::create_directories(folder);
  // Longer than the new content, so a copy that overwrote without truncating would leave a visible
  // tail.
  write_file(folder / (kItem.to_string() + ".file"), "an older, longer copy to be replaced");
  const auto staged = stage_attachment_copy(database, kItem, photo, "file");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, folder / "0b6f3c52-1d7e-4a90-9c3b-5e2f8a4d7c61.file");
  EXPECT_EQ(test::read_text_file(*staged), content);
  // Staging copies and does not move: the user's file stays as it was.
  EXPECT_EQ(test::read_text_file(photo), content);
}

TEST_F(OfflineStaging, MissingSourceGivesTheSystemsWords) {
  EXPECT_EQ(stage_attachment_copy(database, kItem, root.path() / "gone.txt", "file").error(),
            "Исходный файл: No such file or directory (os error 2)");
  // The failure must not leave an empty file under the item's name.
  EXPECT_FALSE(fs::exists(folder / (kItem.to_string() + ".file")));
}

TEST_F(OfflineStaging, SourceThatChangesSizeLeavesNoStagedFile) {
  const fs::path source = root.path() / "growing.log";
  write_file(source, "first line\n");
  // The source starts with 11 bytes; one pass grows it to 23 and the other shrinks it to 5, so a
  // mismatch in either direction has to be noticed.
  for (const std::string replacement : {"first line\nsecond line\n", "short"}) {
    // The last argument is called during staging, which lets the test change the source at a fixed
    // point instead of racing a second thread.
    const auto staged = stage_attachment_copy(database, kItem, source, "file", kOutboxMediaFolder,
                                              [&] { write_file(source, replacement); });
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Копия файла в очереди неполная");
    EXPECT_FALSE(fs::exists(folder / (kItem.to_string() + ".file")));
    // Back to 11 bytes, so that the second pass starts from the same source as the first.
    write_file(source, "first line\n");
  }
}

TEST_F(OfflineStaging, FailedCopyNamesTheSystemsWordsAndLeavesNothing) {
  // A folder is no file to copy: its size cannot be read.
  fs::create_directories(root.path() / "a folder");
  const auto staged = stage_attachment_copy(database, kItem, root.path() / "a folder", "file");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("Исходный файл: ")) << staged.error();
  // The code is matched as any number, since this case does not depend on which error the system
  // reports for a folder.
  EXPECT_THAT(staged.error(), ::testing::ContainsRegex(R"( \(os error [0-9]+\)$)"));
  // A folder already at the staged path cannot be replaced by the copy.
  const fs::path source = root.path() / "note.txt";
  write_file(source, "text");
  // Here the source is readable and the destination is at fault, which the different prefix of the
  // error shows.
  fs::create_directories(folder / (kItem.to_string() + ".file"));
  const auto blocked = stage_attachment_copy(database, kItem, source, "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Копия для офлайн-очереди: ")) << blocked.error();
}

TEST_F(OfflineStaging, VoiceNoteIsWrittenWholeAndReplacesAnOlderFile) {
  fs::create_directories(folder);
  // 64 bytes against the 5 of the new note, so leftover bytes would show in the comparison.
  write_file(folder / (kItem.to_string() + ".wav"), std::string(64, 'z'));
  const std::array<std::uint8_t, 5> wav{'R', 'I', 'F', 'F', 0};
  const auto staged = stage_voice_note(database, kItem, wav, "wav");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, folder / "0b6f3c52-1d7e-4a90-9c3b-5e2f8a4d7c61.wav");
  // The length 5 keeps the final zero byte, which a conversion from the bare literal would drop.
  EXPECT_EQ(test::read_text_file(*staged), std::string("RIFF\0", 5));
}

TEST_F(OfflineStaging, VoiceNoteThatCannotBeWrittenNamesTheCause) {
  // Opening a folder for writing fails with EISDIR, code 21.
  fs::create_directories(folder / (kItem.to_string() + ".wav"));
  const std::array<std::uint8_t, 1> byte{1};
  EXPECT_EQ(stage_voice_note(database, kItem, byte, "wav").error(),
            "Запись в офлайн-очередь: Is a directory (os error 21)");
}

TEST(OsErrorText, IsTheDescriptionAndTheCode) {
  EXPECT_EQ(os_error_text(std::error_code(2, std::generic_category())),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zb::backend
