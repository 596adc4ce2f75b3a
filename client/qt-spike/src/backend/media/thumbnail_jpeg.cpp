#include "backend/media/thumbnail_jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace zb::backend {
namespace {

// The library reports a fatal error by calling error_exit, which must not return: it jumps
// back to the encoder, whose frames between here and there are all the library's own C code.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

void ignore_message(j_common_ptr) {}

// The library's own memory destination: its buffer is malloc'ed and must be freed by us on
// every path, also after a fatal error.
struct MemoryOutput {
  MemoryOutput() = default;
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;
  ~MemoryOutput() { std::free(buffer); }

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool compress(const RgbImage& image, jpeg_compress_struct& info, ErrorJump& errors,
              MemoryOutput& output) {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
  errors.manager.output_message = ignore_message;
  if (setjmp(errors.jump) != 0) return false;

  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &output.buffer, &output.size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kThumbnailQuality, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  info.write_JFIF_header = TRUE;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  while (info.next_scanline < info.image_height) {
    // The library reads the rows and never writes them.
    auto* row = const_cast<JSAMPLE*>(image.rgb.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

std::optional<Bytes> encode_thumbnail_jpeg(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgb.size() != std::size_t{image.width} * image.height * 3) {
    return std::nullopt;
  }
  jpeg_compress_struct info{};
  ErrorJump errors{};
  MemoryOutput output;
  const bool done = compress(image, info, errors, output);
  jpeg_destroy_compress(&info);
  if (!done) return std::nullopt;
  return Bytes(output.buffer, output.buffer + output.size);
}

}  // namespace zb::backend
