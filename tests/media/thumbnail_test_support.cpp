/*
 * Builds the image files that the thumbnail tests feed in and takes the resulting JPEGs apart
 * again. Ordinary pictures go through Qt, while PNGs with chosen headers, CMYK JPEGs and JPEGs
 * with repeated scans are put together with zlib, libjpeg or plain bytes. Decoding goes through
 * libjpeg directly, so that tests can see sampling factors and quantisation tables as well as
 * pixels. A separate helper measures how far a piece of work raises the resident memory of the
 * process, using Linux's /proc.
 */
#include "media/thumbnail_test_support.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <zlib.h>

#include <jpeglib.h>

namespace zb::backend::testing {

// Gradients with a little grain from a fixed seed, so the same size gives the same picture each
// time.
QImage photo_like(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 noise(7);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int grain = static_cast<int>(noise() % 9);
      // The sum can pass 255 near the far edge and wraps: 254 + 8 = 262 becomes 6.
      line[x] = qRgb((x * 255 / width + grain) % 256, (y * 255 / height + grain) % 256,
                     ((x + y) % 97) + 80);
    }
  }
  return image;
}

// The first `noisy` pixels in row order are random and the rest plain grey, so the count steers
// the compressed size finely. At a width of 640, 58,100 pixels are 90 full rows and 500 pixels of
// the next.
QImage partly_noisy(int width, int height, std::size_t noisy) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 noise(42);
  std::size_t index = 0;
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x, ++index) {
      line[x] = index < noisy ? qRgb(noise() % 256, noise() % 256, noise() % 256)
                              : qRgb(128, 128, 128);
    }
  }
  return image;
}

void save_image(const QImage& image, const std::filesystem::path& path, const char* format) {
  // A fatal assertion leaves only this function; the calling test runs on after a failed save.
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), format, 95)) << path;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  const auto be32 = [&chunk](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(char((v >> shift) & 0xFF));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// The header always declares `height` rows, but pixel_rows can make the data hold fewer, which
// gives a large declared size at little cost or a truncated picture.
std::string black_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
                      std::optional<std::uint32_t> pixel_rows) {
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += {char(bit_depth), char(colour_type), 0, 0, 0};
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header);
  // A palette image needs its PLTE before the IDAT. The zero pixels pick entry 0, which is black.
  if (colour_type == 3) png += png_chunk("PLTE", std::string("\0\0\0\xff\xff\xff", 6));

  // Samples per pixel for the colour type. The row size below rounds bits up to whole bytes:
  // 11,500 one-bit pixels take 1,438 bytes, plus one for the filter.
  const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  // Each row: the filter byte and its pixels, all zero.
  const std::vector<Bytef> row(1 + (std::size_t{width} * channels * bit_depth + 7) / 8, 0);
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_SPEED), Z_OK);
  std::string compressed;
  std::vector<Bytef> out(1 << 16);
  const std::uint32_t rows = pixel_rows.value_or(height);
  // One pass more than there are rows: the last has no input and only finishes the stream.
  for (std::uint32_t y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    stream.next_in = const_cast<Bytef*>(row.data());
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A completely filled output buffer may mean that more is waiting, so deflate runs again until
    // it leaves room.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  png += png_chunk("IDAT", compressed);
  if (!pixel_rows) png += png_chunk("IEND", "");
  return png;
}

std::string cmyk_jpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // The defaults are chosen from in_color_space, so that must be set first.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> line(std::size_t(width) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      line[std::size_t(x) * 4] = JSAMPLE(x * 255 / width);
      line[std::size_t(x) * 4 + 1] = JSAMPLE(y * 255 / height);
      line[std::size_t(x) * 4 + 2] = 60;
      line[std::size_t(x) * 4 + 3] = 20;
    }
    JSAMPROW rows[] = {line.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  // libjpeg allocated this buffer and leaves it to the caller, so it is freed here, after the copy
  // into the string.
  std::free(buffer);
  return jpeg;
}

std::string with_empty_scans(const std::string& jpeg, std::size_t count) {
  // Inside entropy-coded data an FF byte is never followed by DA, so the last match is a real scan
  // header.
  const std::size_t last_scan = jpeg.rfind("\xff\xda");
  EXPECT_NE(last_scan, std::string::npos);
  EXPECT_TRUE(jpeg.ends_with("\xff\xd9"));
  const std::size_t length = (static_cast<unsigned char>(jpeg[last_scan + 2]) << 8) |
                             static_cast<unsigned char>(jpeg[last_scan + 3]);
  // The length field counts its own two bytes but not the marker's two, hence the 2. Only the
  // header is copied, so the added scans carry no picture data.
  const std::string scan = jpeg.substr(last_scan, 2 + length);
  // The end marker is taken off here and put back after the added scans.
  std::string out = jpeg.substr(0, jpeg.size() - 2);
  for (std::size_t i = 0; i < count; ++i) out += scan;
  return out + "\xff\xd9";
}

namespace {

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // `field` includes its colon; stoull skips the blanks after it and stops at the unit.
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

}  // namespace

std::uint64_t resident_peak_growth(const std::function<void()>& work) {
  // Writing 5 sets the high-water mark back to the resident size.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The flush forces the write now, so that good() can see the kernel refuse it.
    clear.flush();
    EXPECT_TRUE(clear.good()) << "the resident high-water mark cannot be reset";
  }
  const std::uint64_t before = status_kib("VmRSS:");
  work();
  const std::uint64_t peak = status_kib("VmHWM:");
  // The fields are in KiB and the result is in bytes. Memory already resident before the work is
  // not counted.
  return peak > before ? (peak - before) * 1024 : 0;
}

namespace {

struct ErrorJump {
  // Must stay the first member: jump_back gets a pointer to it and casts that back to the whole
  // ErrorJump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that its error_exit does not return; this one makes the setjmp in read_into
// return 1.
[[noreturn]] void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

bool read_into(const std::vector<std::uint8_t>& jpeg, jpeg_decompress_struct& info,
               ErrorJump& errors, DecodedJpeg& out) {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
  // Set before the first libjpeg call that can fail. The caller owns info, errors and out, and
  // cleans up after either result.
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  out.components = info.num_components;
  for (int c = 0; c < info.num_components; ++c) {
    out.sampling.push_back({info.comp_info[c].h_samp_factor, info.comp_info[c].v_samp_factor});
  }
  out.progressive = info.progressive_mode != 0;
  for (int t = 0; t < 2; ++t) {
    // Both tables are required, so a JPEG that defines only one counts as not decoded.
    if (info.quant_tbl_ptrs[t] == nullptr) return false;
    for (int i = 0; i < 64; ++i) out.quant[t][i] = info.quant_tbl_ptrs[t]->quantval[i];
  }
  // Reading the header sets a default output colour space, so this goes after it and before the
  // start. The buffer size below relies on three bytes a pixel.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPLE* row = out.rgb.data() + std::size_t(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace

std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  // Zeroed, so that the destroy call below is valid even if creation itself failed.
  jpeg_decompress_struct info{};
  ErrorJump errors{};
  DecodedJpeg out;
  const bool done = read_into(jpeg, info, errors, out);
  jpeg_destroy_decompress(&info);
  if (!done) return std::nullopt;
  return out;
}

// Lists the markers from the start of the file up to and including the first scan header;
// entropy-coded data follows that and cannot be walked by lengths.
std::vector<std::uint8_t> jpeg_markers(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> markers;
  std::size_t at = 0;
  while (at + 1 < jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    markers.push_back(marker);
    if (marker == 0xD8) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || at + 3 >= jpeg.size()) break;
    // The length includes its own two bytes but not the marker: a segment at 2 with length 16
    // leads to 20.
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return markers;
}

}  // namespace zb::backend::testing
