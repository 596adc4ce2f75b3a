/*
 * Checks that a file's type follows from the text after the last dot in the final path component,
 * whatever the case of its letters, and that a name giving no known extension falls back to
 * application/octet-stream.
 */
#include "backend/attachments/mime_types.hpp"

#include <gtest/gtest.h>

namespace zb::backend {
namespace {

// A dot that only starts the name marks no extension, so ".png" gets the fallback, and a dot in a
// folder's name does not count either.
TEST(MimeTypes, FollowTheLastExtensionOfTheFileName) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"Photo.JPEG", "image/jpeg"},
      {"clip.Mp4", "video/mp4"},
      {"a.opus", "audio/ogg"},
      {"b.M4A", "audio/mp4"},
      {"/home/user/notes.md", "text/plain"},
      {"voice.ogg", "audio/ogg"},
      {"report.PDF", "application/pdf"},
      {"data.json", "application/json"},
      {"film.MKV", "video/x-matroska"},
      {"dir/sub.dir/picture.webp", "image/webp"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"photo.jpeg ", "application/octet-stream"},
      {"photo.j\xc3\xa9pg", "application/octet-stream"},
      {"photo.\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for_path(std::string(c.path)), c.type);
  }
}

}  // namespace
}  // namespace zb::backend
