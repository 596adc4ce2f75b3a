/*
 * Computes SHA-256 over a label and a list of parts, putting a length before each piece so that
 * the boundaries between them count.
 */
#include "zb/device_trust/mdtp_hash.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sodium_ready.hpp"

namespace zb::device_trust {
namespace {

// The hash functions return a bare digest and have no way to report an error, so an oversized
// input ends the process.
[[noreturn]] void framing_fault(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// Writes the length big-endian; 258 with width 4 becomes 00 00 01 02. The width must not exceed
// the four-byte buffer.
void feed_length(crypto_hash_sha256_state& state, std::uint64_t length, std::size_t width) {
  std::uint8_t prefix[4];
  for (std::size_t i = 0; i < width; ++i) {
    prefix[i] = static_cast<std::uint8_t>(length >> (8 * (width - 1 - i)));
  }
  crypto_hash_sha256_update(&state, prefix, width);
}

}  // namespace

Digest32 mdtp_hash(std::string_view label, std::span<const ByteView> parts) {
  if (label.size() > std::numeric_limits<std::uint16_t>::max()) framing_fault("protocol labels fit u16");
  detail::ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  feed_length(state, label.size(), 2);
  crypto_hash_sha256_update(&state, text_bytes(label).data(), label.size());
  for (const ByteView part : parts) {
    if (part.size() > std::numeric_limits<std::uint32_t>::max()) framing_fault("MDTP objects fit u32");
    // Without this prefix the parts "ab", "c" and "a", "bc" would hash alike. An empty part still
    // adds four zero bytes.
    feed_length(state, part.size(), 4);
    crypto_hash_sha256_update(&state, part.data(), part.size());
  }
  Digest32 digest;
  crypto_hash_sha256_final(&state, digest.data());
  sodium_memzero(&state, sizeof state);
  return digest;
}

Digest32 mdtp_hash(std::string_view label, std::initializer_list<ByteView> parts) {
  return mdtp_hash(label, std::span<const ByteView>(parts.begin(), parts.size()));
}

}  // namespace zb::device_trust
