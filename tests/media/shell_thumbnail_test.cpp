// Thumbnails of image files: the routing by type and by signature, the fitted sizes, the
// JPEG's own form, the size limit and the failures that give nothing.

#include "backend/media/shell_thumbnail.hpp"

#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>
#include <random>
#include <zlib.h>

#include "backend/attachments/inline_thumbnail.hpp"
#include "backend/media/thumbnail_jpeg.hpp"
#include "media/thumbnail_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zb::backend::testing {
namespace {

// The JPEG inside a thumbnail, after checking the parts every thumbnail shares.
std::vector<std::uint8_t> jpeg_of(const ShellThumbnail& thumbnail) {
  EXPECT_EQ(thumbnail.mime, "image/jpeg");
  EXPECT_TRUE(inline_thumbnail_url(thumbnail.mime, thumbnail.data).has_value());
  auto bytes = base64_decode(thumbnail.data, Base64::std_unpadded);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// A PNG whose header declares 20,000 × 20,000 RGBA pixels (1.6 GB decoded).
std::string oversized_png() {
  std::string header = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         png_chunk("IEND", "");
}

// A 1 × 1 GIF, which Qt's readers can decode but thumbnails do not take.
const std::string kTinyGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

class ShellThumbnails : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return folder_.path() / name; }

  std::filesystem::path saved(const QImage& image, const std::string& name, const char* format) {
    const auto path = file(name);
    save_image(image, path, format);
    return path;
  }

  test::TempDir folder_;
};

TEST_F(ShellThumbnails, FitsEveryImageIntoTheBox) {
  struct Case {
    const char* name;
    int width, height;
    const char* format;
    int expected_width, expected_height;
  };
  const Case cases[] = {
      {"photo.jpg", 4000, 3000, "JPEG", 640, 480},  {"wide.png", 100, 50, "PNG", 640, 320},
      {"tall.png", 1, 100000, "PNG", 1, 640},       {"tiny.png", 3, 2, "PNG", 640, 427},
      {"picture.webp", 300, 200, "WEBP", 640, 427},
  };
  bool padding_needed = false;  // some JPEG's length is not a multiple of three
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = saved(photo_like(c.width, c.height), c.name, c.format);
    const auto thumbnail = make_shell_thumbnail(path, "image/whatever");
    ASSERT_TRUE(thumbnail.has_value());
    const auto jpeg = jpeg_of(*thumbnail);
    padding_needed = padding_needed || jpeg.size() % 3 != 0;
    EXPECT_FALSE(thumbnail->data.ends_with('='));
    const auto decoded = decode_jpeg(jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, c.expected_width);
    EXPECT_EQ(decoded->height, c.expected_height);
  }
  EXPECT_TRUE(padding_needed);
}

TEST_F(ShellThumbnails, GivesNothingForOtherTypesAndBadFiles) {
  const auto png = saved(photo_like(40, 30), "fine.png", "PNG");
  const std::string png_bytes = read_bytes(png);
  write_bytes(file("cut.png"), png_bytes.substr(0, png_bytes.size() / 2));
  std::mt19937 noise(3);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(noise());
  write_bytes(file("random.png"), random);
  write_bytes(file("huge.png"), oversized_png());
  write_bytes(file("tiny.gif"), kTinyGif);
  write_bytes(file("gif-named.png"), kTinyGif);
  {
    QBuffer gif;
    gif.setData(QByteArray::fromStdString(kTinyGif));
    ASSERT_FALSE(QImageReader(&gif).read().isNull()) << "Qt itself reads the GIF";
  }

  struct Case {
    const char* name;
    std::string file;
    const char* mime;
  };
  const Case cases[] = {
      {"upper-case type", "fine.png", "IMAGE/PNG"},
      {"type without subtype", "fine.png", "image"},
      {"text type", "fine.png", "text/plain"},
      {"video", "fine.png", "video/mp4"},
      {"empty type", "fine.png", ""},
      {"gif", "tiny.gif", "image/gif"},
      {"gif named png", "gif-named.png", "image/png"},
      {"truncated png", "cut.png", "image/png"},
      {"random bytes", "random.png", "image/png"},
      {"over the allocation limit", "huge.png", "image/png"},
      {"missing file", "absent.png", "image/png"},
      {"a folder", ".", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(make_shell_thumbnail(file(c.file), c.mime).has_value());
  }
  EXPECT_TRUE(make_shell_thumbnail(png, "image/png").has_value());
}

TEST_F(ShellThumbnails, ChoosesTheDecoderBySignatureThenByExtension) {
  const QImage image = photo_like(64, 48);
  EXPECT_TRUE(make_shell_thumbnail(saved(image, "really-png.jpg", "PNG"), "image/jpeg"));
  EXPECT_TRUE(make_shell_thumbnail(saved(image, "really-webp.png", "WEBP"), "image/png"));

  // A JPEG with a stray byte after its start marker: no signature of ours, but the JPEG
  // decoder skips the byte, so only the extension tells which decoder to ask.
  std::string jpeg = read_bytes(saved(image, "plain.jpg", "JPEG"));
  jpeg.insert(2, 1, '\0');
  write_bytes(file("odd.jpg"), jpeg);
  write_bytes(file("odd.dat"), jpeg);
  EXPECT_TRUE(make_shell_thumbnail(file("odd.jpg"), "image/jpeg"));
  EXPECT_FALSE(make_shell_thumbnail(file("odd.dat"), "image/jpeg"));
}

TEST_F(ShellThumbnails, WritesABaselineJfifJpegWithoutSubsampling) {
  const auto thumbnail = make_shell_thumbnail(saved(photo_like(800, 600), "p.png", "PNG"),
                                              "image/png");
  ASSERT_TRUE(thumbnail.has_value());
  const auto jpeg = jpeg_of(*thumbnail);
  ASSERT_GE(jpeg.size(), 11u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[2], 0xFF);
  EXPECT_EQ(jpeg[3], 0xE0);
  EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 11), std::string("JFIF\0", 5));

  const auto markers = jpeg_markers(jpeg);
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xC0), 1) << "one baseline frame";
  for (std::uint8_t marker : markers) {
    EXPECT_NE(marker, 0xE1) << "no EXIF";
    EXPECT_NE(marker, 0xE2) << "no ICC profile";
    EXPECT_FALSE(marker == 0xC1 || marker == 0xC2) << "baseline only";
  }

  const auto decoded = decode_jpeg(jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->progressive);
  EXPECT_EQ(decoded->components, 3);
  for (const auto& sampling : decoded->sampling) EXPECT_EQ(sampling, (std::array{1, 1}));

  // The standard tables of the JPEG standard's Annex K, in natural order, scaled by 36 %.
  constexpr std::uint16_t kLuminance[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  constexpr std::uint16_t kChrominance[64] = {
      17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
      99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  const auto scaled = [](std::uint16_t base) {
    return static_cast<std::uint16_t>(std::clamp((base * 36 + 50) / 100, 1, 255));
  };
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(decoded->quant[0][i], scaled(kLuminance[i])) << "luminance " << i;
    EXPECT_EQ(decoded->quant[1][i], scaled(kChrominance[i])) << "chrominance " << i;
  }
}

TEST_F(ShellThumbnails, KeepsTheStoredColourOfTransparentPixels) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(qRgba(200, 30, 40, 0));
  const auto path = saved(image, "clear.png", "PNG");
  ASSERT_EQ(QImage(QString::fromStdString(path.string())).pixel(5, 5), qRgba(200, 30, 40, 0));

  const auto thumbnail = make_shell_thumbnail(path, "image/png");
  ASSERT_TRUE(thumbnail.has_value());
  const auto decoded = decode_jpeg(jpeg_of(*thumbnail));
  ASSERT_TRUE(decoded.has_value());
  const std::uint8_t* centre = decoded->rgb.data() + (320 * 640 + 320) * 3;
  EXPECT_NEAR(centre[0], 200, 3);
  EXPECT_NEAR(centre[1], 30, 3);
  EXPECT_NEAR(centre[2], 40, 3);
}

// The amounts of noise whose 640 × 640 JPEG lies just below and just above 98,304 bytes,
// found with this encoder once and fixed here.
constexpr std::size_t kNoiseUnderLimit = 58'100;
constexpr std::size_t kNoiseOverLimit = 58'350;

TEST_F(ShellThumbnails, RefusesAJpegOverTheSizeLimit) {
  struct Case {
    std::size_t noisy;
    bool kept;
  };
  for (const Case c : {Case{kNoiseUnderLimit, true}, Case{kNoiseOverLimit, false}}) {
    SCOPED_TRACE(c.noisy);
    const QImage image = partly_noisy(640, 640, c.noisy);
    const auto path = saved(image, "noise.png", "PNG");
    // The encoder's own size tells which side of the limit the case lies on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    RgbImage exact{640, 640, {}};
    for (int y = 0; y < 640; ++y) {
      exact.rgb.insert(exact.rgb.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 640 * 3);
    }
    const auto jpeg = encode_thumbnail_jpeg(exact);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->size() <= kMaxShellThumbnailBytes, c.kept) << jpeg->size();
    ASSERT_LT(jpeg->size() > kMaxShellThumbnailBytes ? jpeg->size() - kMaxShellThumbnailBytes
                                                     : kMaxShellThumbnailBytes - jpeg->size(),
              512u)
        << "near the limit";

    const auto thumbnail = make_shell_thumbnail(path, "image/png");
    EXPECT_EQ(thumbnail.has_value(), c.kept);
    if (thumbnail) {
      EXPECT_EQ(jpeg_of(*thumbnail), *jpeg);
    }
  }
}

// A progressive JPEG, as cameras and editors write some.
std::string progressive_jpeg(const QImage& image) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setProgressiveScanWrite(true);
  EXPECT_TRUE(writer.write(image));
  return buffer.data().toStdString();
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Images near and over a budget of 64 MiB (and a few over the real one), among them some that
// took hundreds of megabytes or minutes before: each gives a thumbnail or nothing, as its
// header says, and the process's resident memory never rises by more than the budget.
TEST_F(ShellThumbnails, StayWithinTheMemoryBudget) {
  constexpr std::uint64_t kBudget = 64 * kMiB;
  const std::string progressive = progressive_jpeg(photo_like(1600, 1200));
  const std::string cmyk = cmyk_jpeg(3000, 2000);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t budget;
    bool thumbnail;
  };
  const Case cases[] = {
      // 16.5 MB decoded, but 529 MB once converted whole to 32-bit pixels.
      {"1-bit grey 11,500²", black_png(11'500, 11'500, 1, 0), kBudget, true},
      {"8-bit palette 7,000²", black_png(7'000, 7'000, 8, 3), kBudget, true},
      {"8-bit palette 8,500²", black_png(8'500, 8'500, 8, 3), kBudget, false},
      {"16-bit RGBA 2,500²", black_png(2'500, 2'500, 16, 6), kBudget, true},
      {"16-bit RGBA 3,000²", black_png(3'000, 3'000, 16, 6), kBudget, false},
      {"16-bit grey 8,000²", black_png(8'000, 8'000, 16, 0), kBudget, false},
      {"CMYK JPEG", cmyk, kBudget, true},
      {"truncated CMYK JPEG", cmyk.substr(0, cmyk.size() / 2), kBudget, true},
      {"16-bit RGBA header of 11,500²", black_png(11'500, 11'500, 16, 6, 1),
       kThumbnailMemoryBudget, false},
      {"RGBA header of 20,000²", black_png(20'000, 20'000, 8, 6, 1), kThumbnailMemoryBudget,
       false},
      {"truncated 16-bit PNG", black_png(2'000, 2'000, 16, 6, 1'000), kBudget, false},
      {"progressive JPEG", progressive, kBudget, true},
      {"progressive JPEG with 50 empty scans", with_empty_scans(progressive, 50), kBudget, true},
      {"progressive JPEG with 5,000 empty scans", with_empty_scans(progressive, 5'000), kBudget,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file("budget.img");
    write_bytes(path, c.bytes);
    std::optional<ShellThumbnail> thumbnail;
    const std::uint64_t growth = resident_peak_growth(
        [&] { thumbnail = make_shell_thumbnail_within(path, "image/png", c.budget); });
    EXPECT_EQ(thumbnail.has_value(), c.thumbnail);
    if (thumbnail) {
      EXPECT_TRUE(decode_jpeg(jpeg_of(*thumbnail)).has_value());
    }
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory resident for a while, so only other builds measure.
    EXPECT_LE(growth, kBudget) << growth / kMiB << " MiB";
#else
    static_cast<void>(growth);
#endif
  }
}

// A JPEG of thousands of empty scans costs the decoder a pass over the picture for each: it
// is refused before decoding, as a file and as the preview inside an attachment, while the
// same picture with a few extra scans is still taken.
TEST_F(ShellThumbnails, RefusesAJpegOfMoreScansThanAnEncoderWrites) {
  const std::string progressive = progressive_jpeg(photo_like(320, 240));
  struct Case {
    std::size_t extra_scans;
    bool taken;
  };
  for (const Case c : {Case{0, true}, Case{kMaxJpegScans - 20, true}, Case{kMaxJpegScans, false},
                       Case{5'000, false}}) {
    SCOPED_TRACE(c.extra_scans);
    const std::string jpeg = with_empty_scans(progressive, c.extra_scans);
    const auto layout = jpeg_layout(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()), kMaxJpegScans);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(layout->progressive);
    EXPECT_EQ(layout->components, 3u);
    EXPECT_EQ(layout->scans <= kMaxJpegScans, c.taken) << layout->scans;

    write_bytes(file("scans.jpg"), jpeg);
    EXPECT_EQ(make_shell_thumbnail(file("scans.jpg"), "image/jpeg").has_value(), c.taken);
    const std::string preview = base64_encode(jpeg, Base64::std_unpadded);
    ASSERT_LE(jpeg.size(), kMaxThumbnailBytes);
    EXPECT_EQ(inline_thumbnail_url("image/jpeg", preview).has_value(), c.taken);
  }
}

}  // namespace
}  // namespace zb::backend::testing
