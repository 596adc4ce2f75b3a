#include "backend/media/shell_thumbnail.hpp"

#include <QtCore/QFile>
#include <QtGui/QImageReader>
#include <array>

#include "backend/media/thumbnail_jpeg.hpp"
#include "backend/media/thumbnail_scale.hpp"
#include "zb/base/base64.hpp"

namespace zb::backend {
namespace {

// Qt's reader names of the three formats that decode.
constexpr const char* kPng = "png";
constexpr const char* kJpeg = "jpeg";
constexpr const char* kWebp = "webp";

const char* format_of_signature(const QByteArray& head) {
  if (head.startsWith("\x89PNG\r\n\x1a\n")) return kPng;
  if (head.startsWith("\xff\xd8\xff")) return kJpeg;
  if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") return kWebp;
  return nullptr;
}

const char* format_of_extension(const std::filesystem::path& path) {
  const QByteArray extension = QByteArray::fromStdString(path.extension().string()).toLower();
  if (extension == ".png") return kPng;
  if (extension == ".jpg" || extension == ".jpeg") return kJpeg;
  if (extension == ".webp") return kWebp;
  return nullptr;
}

}  // namespace

PixelView pixel_view_of(const QImage& image) {
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "0xAARRGGBB is stored as blue, green, red, alpha");
  return {static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()),
          image.constBits(), static_cast<std::size_t>(image.bytesPerLine()), 2, 1, 0};
}

std::optional<QImage> decode_thumbnail_source(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const char* format = format_of_signature(file.peek(12));
  if (format == nullptr) format = format_of_extension(path);
  if (format == nullptr) return std::nullopt;

  QImageReader reader(&file, format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  reader.setAllocationLimit(kThumbnailDecodeLimitMiB);
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  return image;
}

std::optional<ShellThumbnail> make_shell_thumbnail(const std::filesystem::path& path,
                                                   std::string_view mime) {
  if (!mime.starts_with("image/")) return std::nullopt;
  auto decoded = decode_thumbnail_source(path);
  if (!decoded) return std::nullopt;
  // 32-bit pixels 0xAARRGGBB, read in place; alpha is dropped, never blended, and the
  // non-premultiplied form keeps the colour of transparent pixels as stored.
  const QImage image = decoded->format() == QImage::Format_RGB32 ||
                               decoded->format() == QImage::Format_ARGB32
                           ? std::move(*decoded)
                           : decoded->convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return std::nullopt;
  const PixelView source = pixel_view_of(image);
  const RgbImage scaled =
      scale_area_average(source, fitted_thumbnail_size(source.width, source.height));
  const auto jpeg = encode_thumbnail_jpeg(scaled);
  if (!jpeg || jpeg->size() > kMaxShellThumbnailBytes) return std::nullopt;
  return ShellThumbnail{"image/jpeg", base64_encode(*jpeg, Base64::std_unpadded)};
}

}  // namespace zb::backend
