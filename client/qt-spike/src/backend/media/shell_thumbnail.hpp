#pragma once

// The small JPEG preview of an image file that travels inside an attachment's content and
// that the interface shows for a queued file: fitted into 640 × 640, at most 96 KiB. Images
// are read by Qt's image readers; other files (videos included) have no source on this
// platform and give none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QtGui/QImage>

#include "backend/media/thumbnail_scale.hpp"

namespace zb::backend {

inline constexpr std::size_t kMaxShellThumbnailBytes = 98304;
inline constexpr int kThumbnailDecodeLimitMiB = 512;

struct ShellThumbnail {
  std::string mime;  // always "image/jpeg"
  std::string data;  // standard base64 without padding
};

// The thumbnail of the file at `path` of type `mime`, or nothing for any failure: a type
// that does not begin exactly "image/", a file that is not a PNG, JPEG or WebP image, a
// decode that would need more than 512 MiB, an encoder error or a JPEG over 98,304 bytes.
// Keeps no state; safe on any thread.
std::optional<ShellThumbnail> make_shell_thumbnail(const std::filesystem::path& path,
                                                   std::string_view mime);

// The decoded image of a PNG, JPEG or WebP file, its format chosen by the file's signature
// and by its extension when the signature is not one of the three; nothing otherwise.
std::optional<QImage> decode_thumbnail_source(const std::filesystem::path& path);

// The pixels of an image of format RGB32 or ARGB32, read in place.
PixelView pixel_view_of(const QImage& image);

}  // namespace zb::backend
