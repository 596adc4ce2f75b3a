/*
 * Builds ZIP archives with libzip in a temporary folder and returns their bytes, so nothing stays
 * on disk. The sample archive goes through the same builder and contains the real fake recognizer
 * program, which can be run once installed.
 */
#include "speech/zip_builder.hpp"

#include <gtest/gtest.h>

#include "speech/speech_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zb::backend::testing {

std::string make_zip(const std::vector<ZipEntry>& entries) {
  test::TempDir folder;
  const auto path = folder.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  for (const ZipEntry& entry : entries) {
    if (entry.folder) {
      EXPECT_GE(zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so `entries` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << entry.name;
    const auto at = static_cast<zip_uint64_t>(index);
    EXPECT_EQ(zip_set_file_compression(archive, at, entry.method, 0), 0) << entry.name;
    if (entry.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "password"), 0);
    }
  }
  // The file is written here, so it can be read only afterwards. On failure the handle stays
  // valid, which lets the message use it.
  EXPECT_EQ(zip_close(archive), 0) << zip_strerror(archive);
  return test::read_text_file(path);
}

std::string recognizer_archive() {
  return make_zip({
      {"whisper-bin-x64/", "", true},
      {"whisper-bin-x64/README.md", "read me"},
      {"whisper-bin-x64/Release/Whisper-CLI", test::read_text_file(fake_recognizer_path())},
      {"whisper-bin-x64/Release/libwhisper.so.1", "library bytes"},
  });
}

}  // namespace zb::backend::testing
