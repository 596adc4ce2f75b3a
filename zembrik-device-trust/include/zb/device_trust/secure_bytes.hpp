#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zb::device_trust {

// Overwrites memory in a way the compiler may not optimise away.
void secure_wipe(std::span<std::uint8_t> bytes);
void secure_wipe(std::string& text);
// Compares two equally long byte ranges in time independent of their contents.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A fixed-size secret (a link capability, a bootstrap credential) that is wiped when it goes.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};

  SecretArray() = default;
  explicit SecretArray(const std::array<std::uint8_t, N>& value) : bytes(value) {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes); }

  std::span<const std::uint8_t, N> view() const { return bytes; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.bytes, b.bytes);
  }
};

using Secret32 = SecretArray<32>;

// A byte buffer of fixed length that holds secret material (an encoded link message, a frame, the
// binary form of a link code); its bytes are wiped when it is destroyed or overwritten. It
// never grows, so no stray copy of the contents is left behind by a reallocation.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size) : bytes_(size) {}
  explicit SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecureBytes(const SecureBytes&) = default;
  SecureBytes(SecureBytes&& other) noexcept = default;
  SecureBytes& operator=(const SecureBytes& other);
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  ~SecureBytes() { secure_wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  friend bool operator==(const SecureBytes& a, const SecureBytes& b) {
    return a.size() == b.size() && constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zb::device_trust
