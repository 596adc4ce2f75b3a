#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/device_trust/error.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace zb::device_trust {

// The 32 words of the short authentication string, by 5-bit index.
extern const std::array<std::string_view, 32> sas_word_list;

using SasWords = std::array<std::string_view, 8>;

// The eight words of five bytes read as one 40-bit big-endian number, most significant bits
// first.
SasWords sas_words(std::span<const std::uint8_t, 5> output);

// HKDF-SHA256 (salt: the transcript hash, input: the handshake hash, info "MDTP1/link-sas") to
// five bytes, then their eight words. HkdfOutputFailed if the key derivation fails.
TrustResult<SasWords> derive_link_sas(const LinkTranscript& transcript);

// The text both users compare: "w1-w2-w3-w4 / w5-w6-w7-w8".
std::string format_link_sas(const SasWords& words);

}  // namespace zb::device_trust
