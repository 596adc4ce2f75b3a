#include "media/thumbnail_test_support.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include <jpeglib.h>

namespace zb::backend::testing {

QImage photo_like(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 noise(7);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int grain = static_cast<int>(noise() % 9);
      line[x] = qRgb((x * 255 / width + grain) % 256, (y * 255 / height + grain) % 256,
                     ((x + y) % 97) + 80);
    }
  }
  return image;
}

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
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), format, 95)) << path;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

namespace {

struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

bool read_into(const std::vector<std::uint8_t>& jpeg, jpeg_decompress_struct& info,
               ErrorJump& errors, DecodedJpeg& out) {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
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
    if (info.quant_tbl_ptrs[t] == nullptr) return false;
    for (int i = 0; i < 64; ++i) out.quant[t][i] = info.quant_tbl_ptrs[t]->quantval[i];
  }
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
  jpeg_decompress_struct info{};
  ErrorJump errors{};
  DecodedJpeg out;
  const bool done = read_into(jpeg, info, errors, out);
  jpeg_destroy_decompress(&info);
  if (!done) return std::nullopt;
  return out;
}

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
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return markers;
}

}  // namespace zb::backend::testing
