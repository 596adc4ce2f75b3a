#include "backend/media/shell_thumbnail.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImageReader>
#include <QtGui/QPixelFormat>
#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "backend/attachments/inline_thumbnail.hpp"
#include "backend/media/thumbnail_jpeg.hpp"
#include "backend/media/thumbnail_scale.hpp"
#include "zb/base/base64.hpp"

namespace zb::backend {
namespace {

// Qt's reader names of the three formats that decode.
constexpr const char* kPng = "png";
constexpr const char* kJpeg = "jpeg";
constexpr const char* kWebp = "webp";

// Rows of an image in another format are converted to 32-bit pixels this many at a time.
constexpr int kConversionBand = 64;
// Below 50, Qt's JPEG reader lets libjpeg reduce the image while it decodes.
constexpr int kReducedJpegQuality = 49;
// Qt's readers refuse an image of more than this many MiB, counting four bytes a pixel; it
// is a setting of the whole process, so it stays one value.
constexpr int kQtAllocationLimitMiB = 512;
// Copies of a JPEG's comment and application segments held while it decodes: libjpeg's saved
// markers, and the comments as bytes and as text in the image.
constexpr std::uint64_t kJpegMetadataCopies = 3;
// A reader that does not say which format it decodes to is taken to need this much.
constexpr int kWidestPixelBits = 64;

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

bool has_32_bit_pixels(QImage::Format format) {
  return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32;
}

std::uint64_t image_bytes(std::uint64_t width, std::uint64_t height, int bits_per_pixel) {
  return (width * static_cast<std::uint64_t>(bits_per_pixel) + 31) / 32 * 4 * height;
}

int pixel_bits(QImage::Format format) {
  return format == QImage::Format_Invalid ? kWidestPixelBits
                                          : QImage::toPixelFormat(format).bitsPerPixel();
}

std::uint64_t divided_up(std::uint64_t value, std::uint64_t by) {
  return (value + by - 1) / by;
}

// The largest of libjpeg's reductions 1/8, 1/4 and 1/2 that keeps both sides at least as
// long as the thumbnail's; 1 when none does.
int jpeg_reduction(std::uint32_t width, std::uint32_t height, ScaledSize fitted) {
  for (const int by : {8, 4, 2}) {
    if (width / by >= fitted.width && height / by >= fitted.height) return by;
  }
  return 1;
}

// What libjpeg holds besides the image: the coefficients of the whole frame for a
// progressive JPEG, a few rows of blocks for a sequential one.
std::uint64_t jpeg_decoder_bytes(const JpegLayout& layout, std::uint64_t width,
                                 std::uint64_t height) {
  const std::uint64_t blocks_across = divided_up(width, 8);
  constexpr std::uint64_t kBlockBytes = 64 * sizeof(std::int16_t);
  const std::uint64_t block_rows = layout.progressive ? divided_up(height, 8) : 8;
  return std::uint64_t{layout.components} * blocks_across * block_rows * kBlockBytes;
}

// The chunks of the PNG in `file`, read a header at a time without the data between.
std::optional<PngLayout> png_layout_of(QFile& file) {
  return png_layout([&file](std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (offset > static_cast<std::uint64_t>(file.size()) ||
        !file.seek(static_cast<qint64>(offset))) {
      return false;
    }
    return file.read(reinterpret_cast<char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
           static_cast<qint64>(bytes.size());
  });
}

}  // namespace

PixelView pixel_view_of(const QImage& image) {
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "0xAARRGGBB is stored as blue, green, red, alpha");
  return {static_cast<std::uint32_t>(image.width()),
          static_cast<std::uint32_t>(image.height()),
          image.constBits(),
          static_cast<std::size_t>(image.bytesPerLine()),
          2,
          1,
          0};
}

PixelRows argb_rows_of(const QImage& image, bool& failed) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const auto height = static_cast<std::uint32_t>(image.height());
  if (has_32_bit_pixels(image.format())) {
    return {width, height, [&image](std::uint32_t row) { return image.constScanLine(int(row)); },
            2,     1,      0};
  }
  struct Band {
    int first = 0;
    QImage rows;
    std::vector<std::uint8_t> blank;
  };
  auto band = std::make_shared<Band>();
  return {width,
          height,
          [&image, &failed, band](std::uint32_t row) -> const std::uint8_t* {
            const int y = static_cast<int>(row);
            if (band->rows.isNull() || y < band->first || y >= band->first + band->rows.height()) {
              band->first = y;
              band->rows =
                  image.copy(0, y, image.width(), std::min(kConversionBand, image.height() - y))
                      .convertToFormat(QImage::Format_ARGB32);
            }
            if (band->rows.isNull()) {
              failed = true;
              band->blank.resize(std::size_t{4} * static_cast<std::size_t>(image.width()));
              return band->blank.data();
            }
            return band->rows.constScanLine(y - band->first);
          },
          2,
          1,
          0};
}

std::optional<ThumbnailSource> decode_thumbnail_source(const std::filesystem::path& path,
                                                       std::uint64_t memory_budget) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const char* format = format_of_signature(file.peek(12));
  if (format == nullptr) format = format_of_extension(path);
  if (format == nullptr) return std::nullopt;

  // A PNG's chunks are walked first: the text and profiles that the decoder inflates count.
  std::uint64_t needed = 0;
  if (format == kPng) {
    const auto chunks = png_layout_of(file);
    if (!chunks || !file.seek(0)) return std::nullopt;
    needed += chunks->ancillary_bytes * kMaxInflateRatio;
  }

  // A JPEG is read whole first: its scans are counted before the decoder sees it.
  QByteArray whole;
  QBuffer buffer(&whole);
  QIODevice* device = &file;
  std::optional<JpegLayout> layout;
  if (format == kJpeg) {
    if (static_cast<std::uint64_t>(file.size()) > memory_budget) return std::nullopt;
    // Read into a buffer of the file's size: readAll grows its buffer as it goes.
    whole.resize(file.size());
    if (file.read(whole.data(), whole.size()) != whole.size()) return std::nullopt;
    needed += static_cast<std::uint64_t>(whole.size());
    layout = jpeg_layout(std::span(reinterpret_cast<const std::uint8_t*>(whole.constData()),
                                   static_cast<std::size_t>(whole.size())),
                         kMaxJpegScans);
    if (!layout || layout->scans > kMaxJpegScans || !buffer.open(QIODevice::ReadOnly)) {
      return std::nullopt;
    }
    device = &buffer;
    // The decoder keeps its own copy of the comment and application segments, and Qt's reader
    // turns the comments into the image's text, as soon as it reads the header.
    needed += kJpegMetadataCopies * layout->metadata_bytes;
  }
  if (needed > memory_budget) return std::nullopt;

  QImageReader reader(device, format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  const QSize full = reader.size();
  if (full.width() <= 0 || full.height() <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(full.width());
  const auto height = static_cast<std::uint32_t>(full.height());
  const ScaledSize fitted = fitted_thumbnail_size(width, height);

  // Everything the decode, the conversion and the scaling will hold, from the header alone.
  QSize decoded = full;
  int decoded_bits = 32;
  if (format == kJpeg) {
    const int by = jpeg_reduction(width, height, fitted);
    if (by > 1) {
      decoded = QSize(full.width() / by, full.height() / by);
      reader.setScaledSize(decoded);
      reader.setQuality(kReducedJpegQuality);
    }
    // libjpeg gives the reduced size rounded up, which the reader then scales to `decoded`;
    // a grey JPEG decodes to 8-bit pixels.
    if (layout->components == 1) decoded_bits = 8;
    needed += jpeg_decoder_bytes(*layout, width, height) +
              2 * image_bytes(divided_up(width, by), divided_up(height, by), 32);
  } else {
    decoded_bits = pixel_bits(reader.imageFormat());
    needed += image_bytes(width, height, decoded_bits);
    // The WebP decoder reads the file whole and keeps its colour planes.
    if (format == kWebp) {
      needed += static_cast<std::uint64_t>(file.size()) + 2ull * width * height;
    }
  }
  if (decoded_bits != 32) {
    needed +=
        image_bytes(width, kConversionBand, decoded_bits) + image_bytes(width, kConversionBand, 32);
  }
  needed += scaling_bytes(static_cast<std::uint32_t>(decoded.width()),
                          static_cast<std::uint32_t>(decoded.height()), fitted);
  if (needed > memory_budget) return std::nullopt;

  // Qt's own limit, which counts every pixel as four bytes whatever the format.
  reader.setAllocationLimit(kQtAllocationLimitMiB);
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  return ThumbnailSource{std::move(image), fitted};
}

std::optional<ShellThumbnail> make_shell_thumbnail_within(const std::filesystem::path& path,
                                                          std::string_view mime,
                                                          std::uint64_t memory_budget) {
  if (!mime.starts_with("image/")) return std::nullopt;
  const auto source = decode_thumbnail_source(path, memory_budget);
  if (!source) return std::nullopt;
  // Alpha is dropped, never blended.
  bool failed = false;
  const RgbImage scaled = scale_area_average(argb_rows_of(source->image, failed), source->fitted);
  if (failed) return std::nullopt;
  const auto jpeg = encode_thumbnail_jpeg(scaled);
  if (!jpeg || jpeg->size() > kMaxShellThumbnailBytes) return std::nullopt;
  return ShellThumbnail{"image/jpeg", base64_encode(*jpeg, Base64::std_unpadded)};
}

std::optional<ShellThumbnail> make_shell_thumbnail(const std::filesystem::path& path,
                                                   std::string_view mime) {
  return make_shell_thumbnail_within(path, mime, kThumbnailMemoryBudget);
}

}  // namespace zb::backend
