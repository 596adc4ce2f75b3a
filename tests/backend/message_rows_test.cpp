// The readers of one message row: the inline thumbnail with its header checks, the bars of a
// voice note, the attachment's size and names, and the excerpt of a replied-to message.

#include "backend/messages/message_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/attachments/inline_thumbnail.hpp"
#include "zb/base/base64.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::backend {
namespace {

using Image = std::vector<std::uint8_t>;

// Grows the image when the text runs past its end; put_big_endian does not, so its callers must
// have made room first.
void put_text(Image& image, std::size_t at, std::string_view text) {
  if (image.size() < at + text.size()) image.resize(at + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) image[at + i] = static_cast<std::uint8_t>(text[i]);
}

void put_big_endian(Image& image, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    image[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

// The signature, the header chunk, an image data chunk of zeros and the end chunk: `size`
// bytes in all, at least kSmallestPng.
constexpr std::size_t kSmallestPng = 8 + 3 * 12 + 13;
// Offsets follow the PNG layout: 8 bytes of signature, the header chunk from 8 to 32 with the
// width at 16 and the height at 20, the data chunk from 33, and the end chunk in the last 12
// bytes, its type at size - 8. Checksums stay zero. A size below 57 would make the data length
// wrap around.
Image png(std::uint32_t width, std::uint32_t height, std::size_t size = kSmallestPng) {
  Image image(size);
  put_text(image, 0, "\x89PNG\r\n\x1a\n");
  put_big_endian(image, 8, 13, 4);
  put_text(image, 12, "IHDR");
  put_big_endian(image, 16, width, 4);
  put_big_endian(image, 20, height, 4);
  put_big_endian(image, 33, static_cast<std::uint32_t>(size - kSmallestPng), 4);
  put_text(image, 37, "IDAT");
  put_text(image, size - 8, "IEND");
  return image;
}

// A JPEG start, an APP0 segment, fill bytes, then a baseline frame header of the given size.
Image jpeg(std::uint16_t width, std::uint16_t height) {
  // The segment length 0x10 = 16 counts its own two bytes, so 14 zeros complete it and the frame
  // begins at offset 20.
  Image image = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  image.resize(image.size() + 14, 0x00);
  // Two fill bytes, then the marker FF C0. The length 0x11 = 17 covers itself, the precision, both
  // sides and the 10 zeros added below; the height comes before the width.
  const Image frame = {0xFF,
                       0xFF,
                       0xFF,
                       0xC0,
                       0x00,
                       0x11,
                       0x08,
                       static_cast<std::uint8_t>(height >> 8),
                       static_cast<std::uint8_t>(height),
                       static_cast<std::uint8_t>(width >> 8),
                       static_cast<std::uint8_t>(width)};
  image.insert(image.end(), frame.begin(), frame.end());
  image.resize(image.size() + 10, 0x00);  // the rest of the frame header
  return image;
}

// 12 bytes of RIFF header, 8 of chunk header and 10 of payload, which starts at offset 20. The
// fourth letter selects the form, and the size fields stay zero.
Image webp(char format) {
  Image image(30, 0);
  put_text(image, 0, "RIFF");
  put_text(image, 8, "WEBP");
  put_text(image, 12, std::string("VP8") + format);
  return image;
}

std::optional<std::string> url_of(std::string_view mime, const Image& image) {
  return inline_thumbnail_url(mime, base64_encode(image, Base64::std_unpadded));
}

TEST(InlineThumbnail, PngSizesAtTheLimits) {
  // Both 4096 × 1024 and 2048 × 2048 come to 4194304 pixels and pass, while 2049 × 2049 comes to
  // 4198401. 4097 × 1 fails on its side alone.
  EXPECT_EQ(url_of("image/png", png(4096, 1024)),
            "data:image/png;base64," + base64_encode(png(4096, 1024), Base64::std_unpadded));
  EXPECT_FALSE(url_of("image/png", png(4097, 1)));
  EXPECT_FALSE(url_of("image/png", png(2049, 2049)));  // each side fits, the area does not
  EXPECT_FALSE(url_of("image/png", png(0, 10)));
  EXPECT_TRUE(url_of("image/png", png(2048, 2048)));
  Image short_header = png(10, 10);
  // The height takes bytes 20 to 23, so its last byte is missing.
  short_header.resize(23);  // cut inside the header's size fields
  EXPECT_FALSE(url_of("image/png", short_header));
}

TEST(InlineThumbnail, OnlyTheThreeTypesInUnpaddedStandardBase64) {
  const Image image = png(10, 10, kSmallestPng + 1);  // 58 bytes: the padded form ends in "="
  EXPECT_TRUE(url_of("image/png", image));
  EXPECT_FALSE(url_of("image/gif", image));
  EXPECT_FALSE(url_of("image/PNG", image));
  EXPECT_FALSE(inline_thumbnail_url("image/png", base64_encode(image, Base64::std_padded)));
  // The appended hyphen makes sure the text holds a character outside the standard alphabet, which
  // the encoded image alone might not.
  EXPECT_FALSE(inline_thumbnail_url("image/png", base64_encode(image, Base64::url_unpadded) + "-"));
  // A PNG header cannot pass as a JPEG.
  EXPECT_FALSE(url_of("image/jpeg", image));
}

TEST(InlineThumbnail, TextAndByteLimits) {
  EXPECT_TRUE(url_of("image/png", png(10, 10, kMaxThumbnailBytes)));
  EXPECT_FALSE(url_of("image/png", png(10, 10, kMaxThumbnailBytes + 3)));
  EXPECT_FALSE(inline_thumbnail_url("image/png", std::string(kMaxThumbnailText + 4, 'A')));
}

TEST(InlineThumbnail, JpegFrameAfterApplicationSegmentsAndFillBytes) {
  EXPECT_EQ(image_header_size("image/jpeg", jpeg(640, 480)), (ImageSize{640, 480}));
  EXPECT_TRUE(url_of("image/jpeg", jpeg(640, 480)));
  EXPECT_FALSE(url_of("image/jpeg", jpeg(5000, 10)));
  // The data ends inside the APP0 segment, before any frame.
  const Image cut = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00, 0x00};
  EXPECT_FALSE(image_header_size("image/jpeg", cut));
  // A scan before any frame header.
  const Image scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(image_header_size("image/jpeg", scan_first));
  // A DHT segment (C4) is not a frame, even of frame length.
  Image huffman = jpeg(640, 480);
  // Offset 23 is the marker byte: the frame starts at 20 with three FF bytes.
  huffman[23] = 0xC4;
  EXPECT_FALSE(image_header_size("image/jpeg", huffman));
}

TEST(InlineThumbnail, WebpHeadersOfTheThreeForms) {
  Image lossy = webp(' ');
  // The start code follows a 3-byte frame tag at the beginning of the payload; after it come width
  // and height, little-endian with 14 bits each. Bytes 20 C3 read as 0xC320, and without the top
  // two bits as 0x0320.
  put_text(lossy, 23, "\x9D\x01\x2A");
  lossy[26] = 0x20;  // width 0x320 = 800, the top two bits are scaling
  lossy[27] = 0xC3;
  lossy[28] = 0x58;  // height 0x258 = 600
  lossy[29] = 0x02;
  EXPECT_EQ(image_header_size("image/webp", lossy), (ImageSize{800, 600}));
  lossy[24] = 0x00;
  EXPECT_FALSE(image_header_size("image/webp", lossy));

  Image lossless = webp('L');
  // The signature byte, then 14 bits of width - 1 and 14 of height - 1, lowest bits first. Byte 22
  // gives its top two bits, 01, to the height, and byte 23 adds 12 × 4 = 48, so height - 1 is 49.
  lossless[20] = 0x2F;
  lossless[21] = 99;    // width - 1 = 99
  lossless[22] = 0x40;  // the low two bits of height - 1 = 49
  lossless[23] = 12;
  EXPECT_EQ(image_header_size("image/webp", lossless), (ImageSize{100, 50}));
  lossless[20] = 0x2E;
  EXPECT_FALSE(image_header_size("image/webp", lossless));

  Image extended = webp('X');
  // Both sides are 24-bit little-endian numbers less one, at offsets 24 and 27.
  extended[24] = 0xFF;  // width - 1 = 0x0FFF
  extended[25] = 0x0F;
  extended[27] = 0x00;  // height - 1 = 0x0100
  extended[28] = 0x01;
  EXPECT_EQ(image_header_size("image/webp", extended), (ImageSize{4096, 257}));
  EXPECT_TRUE(url_of("image/webp", extended));

  EXPECT_FALSE(image_header_size("image/webp", webp('Y')));
  // Leaves 29 bytes, cutting off the highest byte of the height.
  extended.pop_back();
  EXPECT_FALSE(image_header_size("image/webp", extended));
}

wire::LocalMessage row_with(std::string kind, std::string_view raw, std::string body = "") {
  wire::LocalMessage row;
  row.content_kind = std::move(kind);
  row.raw_body.assign(raw.begin(), raw.end());
  row.body = std::move(body);
  return row;
}

TEST(MessageRows, VoicePeaks) {
  const wire::LocalMessage text = row_with("text", "hi");
  // A row without a waveform still gets a value, worked out from the two numbers; a negative bar
  // gives the same as bar 0.
  EXPECT_EQ(voice_peak(&text, 2, 5), 19);
  EXPECT_EQ(voice_peak(&text, 0, 0), 4);
  EXPECT_EQ(voice_peak(&text, 0, 2147483647), 15);  // 11 × bar overflows 32 bits
  EXPECT_EQ(voice_peak(&text, 0, -7), 4);
  EXPECT_EQ(voice_peak(nullptr, 0, 0), 3);

  wire::VoiceNoteContent voice;
  voice.mime = "audio/ogg";
  voice.waveform = {10, 20, 30};
  const wire::LocalMessage note = row_with("voice", wire::write_voice_note_content(voice));
  // Bars beyond the waveform wrap around: 4 mod 3 = 1 selects 20. A negative bar selects the first
  // value.
  EXPECT_EQ(voice_peak(&note, 0, 4), 20);
  EXPECT_EQ(voice_peak(&note, 0, -1), 10);
  EXPECT_EQ(voice_peak(&note, 5, 2), 30);
  voice.waveform.clear();
  const wire::LocalMessage flat = row_with("voice", wire::write_voice_note_content(voice));
  EXPECT_EQ(voice_peak(&flat, 2, 5), 19);
}

TEST(MessageRows, AttachmentSizes) {
  // The unit is chosen before rounding, so 1048575 bytes, just under 1024 KB, print as 1024.0 KB.
  // 1280 / 1024 is exactly 1.25, the tie. A size that is negative, fractional or not a number
  // gives no text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"size":512})", "512 B"},
      {R"({"size":1023})", "1023 B"},
      {R"({"size":1024})", "1.0 KB"},
      {R"({"size":1536})", "1.5 KB"},
      {R"({"size":1280})", "1.2 KB"},  // a tie goes to the even digit
      {R"({"size":1048575})", "1024.0 KB"},
      {R"({"size":1048576})", "1.0 MB"},
      {R"({"size":2097152})", "2.0 MB"},
      {R"({"size":-1})", ""},
      {R"({"size":1.5})", ""},
      {R"({"size":"10"})", ""},
      {"not json", ""},
      {R"({})", ""},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(attachment_size_text(row_with("attachment", raw)), text);
  }
}

TEST(MessageRows, AttachmentNamesAndView) {
  const wire::LocalMessage loose =
      row_with("attachment", R"({"file_name":"отчёт.pdf","mime":"video/mp4","size":3})");
  EXPECT_EQ(attachment_display_name(loose), "отчёт.pdf");
  EXPECT_EQ(attachment_file_name(loose), "отчёт.pdf");
  const auto view = attachment_view_of(loose);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->mime, "video/mp4");
  EXPECT_EQ(view->media_kind, "video");
  EXPECT_FALSE(view->thumbnail_data_url);

  const wire::LocalMessage unnamed = row_with("attachment", R"({"mime":"Image/png"})");
  EXPECT_EQ(attachment_display_name(unnamed), "");
  // Only the file name has a fallback; the display name stays empty when the content has none.
  EXPECT_EQ(attachment_file_name(unnamed), "attachment");
  EXPECT_EQ(attachment_file_name(row_with("attachment", "{broken")), "attachment");
  // The kind depends on the case of the type: "Image/png" has none, while "image/png" below is an
  // image.
  EXPECT_EQ(attachment_view_of(unnamed)->media_kind, "");
  EXPECT_FALSE(attachment_view_of(row_with("text", R"({"mime":"image/png"})")));
  EXPECT_FALSE(attachment_view_of(row_with("attachment", R"({"mime":5})")));

  const std::string data = base64_encode(png(32, 16), Base64::std_unpadded);
  const wire::LocalMessage preview = row_with(
      "attachment",
      R"({"mime":"image/png","thumbnail_mime":"image/png","thumbnail_data":")" + data + "\"}");
  EXPECT_EQ(attachment_view_of(preview)->thumbnail_data_url, "data:image/png;base64," + data);
  EXPECT_EQ(attachment_view_of(preview)->media_kind, "image");
}

TEST(MessageRows, ReplyExcerpts) {
  const std::string target = "5d0c2e6a-8f1b-4c3d-9e2f-0a1b2c3d4e5f";
  wire::LocalMessage original = row_with("text", "", "  два\n  слова  ");
  original.client_event_id = *Uuid::parse(target);
  const wire::LocalMessage reply =
      row_with("reply", R"({"target":")" + target + R"(","text":"да"})");
  std::vector<wire::LocalMessage> rows = {original, reply};
  EXPECT_EQ(reply_target_id(reply), original.client_event_id);
  EXPECT_EQ(reply_excerpt(rows, reply), "два слова");

  rows[0].body = std::string(130, 'x') + "я";
  EXPECT_EQ(reply_excerpt(rows, reply), std::string(120, 'x'));
  // The space, tab and space collapse into one space, which is character 120, so the cut leaves it
  // at the end: trimming is not repeated after the cut.
  rows[0].body = std::string(119, 'x') + " \t явно";
  EXPECT_EQ(reply_excerpt(rows, reply), std::string(119, 'x') + " ");
  rows[0].body = " \n ";
  EXPECT_EQ(reply_excerpt(rows, reply), "Исходное сообщение");
  // A target missing from the list gives the same placeholder as a blank one.
  EXPECT_EQ(reply_excerpt(std::vector{reply}, reply), "Исходное сообщение");

  EXPECT_EQ(reply_excerpt(rows, original), "");
  // The row has to be of kind reply, even when its JSON names a valid target.
  EXPECT_FALSE(reply_target_id(row_with("text", R"({"target":")" + target + "\"}")));
  EXPECT_FALSE(reply_target_id(row_with("reply", R"({"target":5})")));
  EXPECT_FALSE(reply_target_id(row_with("reply", R"({"target":"not-a-uuid"})")));
  EXPECT_FALSE(reply_target_id(row_with("reply", "plain")));
}

}  // namespace
}  // namespace zb::backend
