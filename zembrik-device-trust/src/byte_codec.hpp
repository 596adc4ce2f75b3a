#pragma once

// Big-endian writer and reader over a fixed buffer, shared by every canonical object. The writer
// fills a buffer allocated to the object's exact size; the reader never reads past its input and
// remembers whether any read tried to.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zb/base/uuid.hpp"

namespace zb::device_trust::detail {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

  ByteWriter& u8(std::uint8_t value) { return big_endian(value, 1); }
  ByteWriter& u16(std::uint16_t value) { return big_endian(value, 2); }
  ByteWriter& u32(std::uint32_t value) { return big_endian(value, 4); }
  ByteWriter& u64(std::uint64_t value) { return big_endian(value, 8); }
  ByteWriter& bytes(std::span<const std::uint8_t> value) {
    std::copy(value.begin(), value.end(), reserve(value.size()).begin());
    return *this;
  }
  ByteWriter& text(std::string_view value) {
    return bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  ByteWriter& uuid(const Uuid& value) { return bytes(value.bytes); }

 private:
  ByteWriter& big_endian(std::uint64_t value, std::size_t width) {
    auto field = reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
      field[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
    return *this;
  }

  // A layout that does not fit its own buffer is a fault in this library, not in any input.
  std::span<std::uint8_t> reserve(std::size_t n) {
    if (n > out_.size() - position_) {
      std::fputs("canonical object layout overruns its buffer\n", stderr);
      std::abort();
    }
    auto field = out_.subspan(position_, n);
    position_ += n;
    return field;
  }

  std::span<std::uint8_t> out_;
  std::size_t position_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(big_endian(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(big_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(big_endian(4)); }
  std::uint64_t u64() { return big_endian(8); }

  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    read_into(out);
    return out;
  }
  // Reads straight into the destination, so that a secret leaves no temporary copy.
  void read_into(std::span<std::uint8_t> out) {
    const auto field = take(out.size());
    std::copy(field.begin(), field.end(), out.begin());
  }
  Uuid uuid() { return Uuid{array<16>()}; }
  void skip(std::size_t n) { take(n); }

  // Reads the next bytes and tells whether they equal `expected`.
  bool expect(std::span<const std::uint8_t> expected) {
    const auto field = take(expected.size());
    return field.size() == expected.size() && std::equal(field.begin(), field.end(), expected.begin());
  }
  bool expect(std::string_view expected) {
    return expect({reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()});
  }

  // False once a read ran past the end (such a read yields zero bytes).
  bool ok() const { return ok_; }

 private:
  std::uint64_t big_endian(std::size_t width) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : take(width)) value = (value << 8) | byte;
    return value;
  }

  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok_ || n > in_.size() - position_) {
      ok_ = false;
      return {};
    }
    auto field = in_.subspan(position_, n);
    position_ += n;
    return field;
  }

  std::span<const std::uint8_t> in_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace zb::device_trust::detail
