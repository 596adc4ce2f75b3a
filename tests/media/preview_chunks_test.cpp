// Previews whose chunks or segments cost the decoder more than their pixels: a peer's inline
// preview and a sent file's thumbnail source are refused, or bounded, before the decoder sees
// them, and ordinary previews still show.

#include <gtest/gtest.h>
#include <zlib.h>

#include <QtCore/QBuffer>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>
#include <string>

#include "backend/attachments/inline_thumbnail.hpp"
#include "backend/media/shell_thumbnail.hpp"
#include "media/thumbnail_test_support.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"

namespace zb::backend::testing {
namespace {

constexpr std::uint64_t kPreviewMiB = 1024 * 1024;
// A PNG's signature and its IHDR chunk: where further chunks are put.
constexpr std::size_t kAfterHeader = 8 + 12 + 13;

std::string deflated(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                      Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

// Pseudo-random bytes, which deflate cannot shrink.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// A 1 × 1 PNG with `chunks` after its header.
std::string tiny_png_with(const std::string& chunks) {
  std::string png = black_png(1, 1, 8, 2);
  return png.insert(kAfterHeader, chunks);
}

// A compressed text chunk whose text inflates to `text_bytes`.
std::string ztxt(std::size_t text_bytes) {
  return png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated(std::string(text_bytes, 'a')));
}

std::string iccp(const std::string& profile) {
  return png_chunk("iCCP", std::string("ICC profile\0\0", 13) + deflated(profile));
}

// The PNG or JPEG of a small photo-like picture, as another program writes previews; `text`
// goes into the file (a PNG text chunk, a JPEG comment) when not empty.
std::string ordinary(const char* format, const std::string& text = "") {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (!text.empty()) writer.setText("Description", QString::fromStdString(text));
  EXPECT_TRUE(writer.write(photo_like(160, 120)));
  return buffer.data().toStdString();
}

// A JPEG with `count` comment segments of the largest size before its frame.
std::string with_comments(const std::string& jpeg, std::size_t count) {
  std::string segment = "\xff\xfe\xff\xff";
  segment += std::string(0xFFFF - 2, 'c');
  std::string out = jpeg.substr(0, 2);
  for (std::size_t i = 0; i < count; ++i) out += segment;
  return out + jpeg.substr(2);
}

// What the interface holds for a preview it shows: the image decoded at most at the size the
// message list asks for (MediaAttachment.qml's sourceSize), with its text.
void decode_as_the_interface_does(const std::string& bytes) {
  QByteArray data = QByteArray::fromStdString(bytes);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  if (full.width() > 1024 || full.height() > 1024) {
    reader.setScaledSize(full.scaled(1024, 1024, Qt::KeepAspectRatio));
  }
  const QImage image = reader.read();
  EXPECT_FALSE(image.isNull()) << reader.errorString().toStdString();
}

TEST(PreviewChunks, APreviewIsTakenOnlyWhenWhatItsDecoderHoldsIsBounded) {
  [[maybe_unused]] constexpr std::uint64_t kAllowedGrowth = 64 * kPreviewMiB;
  std::string twelve_texts;
  for (int i = 0; i < 12; ++i) twelve_texts += ztxt(7'900'000);
  const std::string photo_jpeg = ordinary("jpeg");
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    bool taken;
  };
  const Case cases[] = {
      {"twelve compressed texts of 7.9 MB each", "image/png", tiny_png_with(twelve_texts), false},
      {"a compressed text of 7.9 MB", "image/png", tiny_png_with(ztxt(7'900'000)), true},
      {"a colour profile of 64 KB", "image/png", tiny_png_with(iccp(noise(65'536))), false},
      {"a colour profile of 3 KB", "image/png", tiny_png_with(iccp(noise(3'000))), true},
      {"an unknown chunk of 20 KB", "image/png", tiny_png_with(png_chunk("zbXx", noise(20'000))),
       false},
      {"an unknown critical chunk", "image/png", tiny_png_with(png_chunk("ZBXX", "x")), false},
      {"a palette longer than 256 colours", "image/png",
       tiny_png_with(png_chunk("PLTE", std::string(3 * 257, '\0'))), false},
      {"a chunk that runs past the end", "image/png",
       black_png(1, 1, 8, 2).substr(0, kAfterHeader) + png_chunk("tEXt", "a\0b").substr(0, 8),
       false},
      {"a header that is not first", "image/png",
       std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("tEXt", std::string("a\0b", 3)) +
           black_png(1, 1, 8, 2).substr(8),
       false},
      {"an ordinary PNG", "image/png", ordinary("png"), true},
      {"an ordinary PNG with a description", "image/png", ordinary("png", "A cat, asleep"), true},
      {"an ordinary JPEG", "image/jpeg", photo_jpeg, true},
      {"an ordinary JPEG with a comment", "image/jpeg", ordinary("jpeg", "A cat, asleep"), true},
  };
  const test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.bytes.size(), kMaxThumbnailBytes) << "every case fits an inline preview";
    const std::string data = base64_encode(c.bytes, Base64::std_unpadded);
    const auto path = folder.path() / "sent.img";
    write_bytes(path, c.bytes);
    std::optional<std::string> url;
    std::optional<ShellThumbnail> thumbnail;
    const std::uint64_t growth = resident_peak_growth([&] {
      url = inline_thumbnail_url(c.mime, data);
      if (url) decode_as_the_interface_does(c.bytes);
      thumbnail = make_shell_thumbnail(path, c.mime);
    });
    EXPECT_EQ(url.has_value(), c.taken);
    EXPECT_EQ(thumbnail.has_value(), c.taken);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory resident for a while, so only other builds measure.
    EXPECT_LE(growth, kAllowedGrowth) << growth / kPreviewMiB << " MiB";
#else
    static_cast<void>(growth);
#endif
  }
}

// A sent JPEG's comment and application segments count in the thumbnail's memory budget: the
// decoder and Qt's reader keep copies of them besides the file.
TEST(PreviewChunks, AJpegsSegmentsCountInTheThumbnailBudget) {
  constexpr std::uint64_t kBudget = 64 * kPreviewMiB;
  const std::string photo = ordinary("jpeg");
  struct Case {
    const char* name;
    std::size_t comments;
    bool taken;
  };
  const test::TempDir folder;
  for (const Case& c : {Case{"no comments", 0, true}, Case{"a few comments", 4, true},
                        Case{"20 MB of comments", 320, false}}) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = with_comments(photo, c.comments);
    const auto layout = jpeg_layout(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()), kMaxJpegScans);
    ASSERT_TRUE(layout);
    EXPECT_GE(layout->metadata_bytes, c.comments * 0xFFFF);
    const auto path = folder.path() / "sent.jpg";
    write_bytes(path, jpeg);
    std::optional<ShellThumbnail> thumbnail;
    const std::uint64_t growth = resident_peak_growth(
        [&] { thumbnail = make_shell_thumbnail_within(path, "image/jpeg", kBudget); });
    EXPECT_EQ(thumbnail.has_value(), c.taken);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(growth, kBudget) << growth / kPreviewMiB << " MiB";
#else
    static_cast<void>(growth);
#endif
  }
}

}  // namespace
}  // namespace zb::backend::testing
