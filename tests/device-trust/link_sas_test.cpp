/*
 * Checks how five bytes turn into eight words, how those bytes are derived from a link transcript,
 * and how the words are laid out for display. The word choice is compared with fixed bytes, which
 * lets the derivation test run sas_words over the output of hand_hkdf and compare whole results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_fixture.hpp"
#include "zb/device_trust/link_sas.hpp"

namespace {

using namespace trust_test;
using namespace zb::device_trust;

std::string joined(const SasWords& words) {
  // Leaves a space after the last word too, so the expected strings in the tests end with one.
  std::string out;
  for (const auto word : words) out += std::string(word) + " ";
  return out;
}

std::array<std::uint8_t, 5> five(std::string_view hex) {
  std::array<std::uint8_t, 5> out{};
  const Bytes bytes = from_hex(hex);
  // The hex text must hold no more than five bytes, as all parsed bytes are copied into the array;
  // positions not covered stay zero.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// HKDF-SHA256 written out with libsodium's HMAC: PRK = HMAC(salt, ikm), T(1) = HMAC(PRK, info | 1).
std::array<std::uint8_t, 5> hand_hkdf(ByteView salt, ByteView ikm, std::string_view info) {
  std::array<std::uint8_t, 32> prk, block;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // One HMAC block gives 32 bytes and five are needed, so the block with counter 1 is enough.
  const Bytes message = cat({text(info), be(1, 1)});
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, block.data());
  std::array<std::uint8_t, 5> out{};
  std::copy_n(block.begin(), out.size(), out.begin());
  return out;
}

TEST(LinkSas, WordList) {
  std::string all;
  // Order matters as much as content: a word's position is its 5-bit value, so moving one would
  // change what is displayed for the same bytes.
  for (const auto word : sas_word_list) all += std::string(word) + " ";
  EXPECT_EQ(all,
            "amber beacon cedar delta ember forest garden harbor ivory jungle kernel lemon meadow "
            "nectar ocean pebble quartz river solar tulip umber velvet willow xenon yellow zebra "
            "acorn birch coral dune elm frost ");
}

TEST(LinkSas, WordsFromOutputBytes) {
  // Forty bits are read from the top in eight groups of five. 08 86 42 98 ff splits into 1, 2, 3,
  // 4, 5, 6, 7 and 31, which is beacon up to harbor and then frost.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"08 86 42 98 ff", "beacon cedar delta ember forest garden harbor frost "},
      {"00 00 00 00 00", "amber amber amber amber amber amber amber amber "},
      {"ff ff ff ff ff", "frost frost frost frost frost frost frost frost "},
      // 00000 11111 00000 11111 ...: the split runs across byte borders.
      {"07 c1 f0 7c 1f", "amber frost amber frost amber frost amber frost "},
  };
  for (const auto& [hex, words] : cases) EXPECT_EQ(joined(sas_words(five(hex))), words) << hex;
}

TEST(LinkSas, DerivesFromTranscriptHashAndHandshakeHash) {
  const LinkTranscript transcript = sample_transcript();
  // The transcript hash is the salt and the handshake hash the key material; swapping them gives
  // other bytes.
  const auto expected =
      sas_words(hand_hkdf(hand_transcript_hash(transcript), transcript.handshake_hash, "MDTP1/link-sas"));
  const auto words = derive_link_sas(transcript);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, expected);
  EXPECT_EQ(derive_link_sas(sample_transcript()), words);

  LinkTranscript later = transcript;
  // The handshake hash stays the same here, so the words can change only through the salt.
  later.expires_at_ms += 1;
  EXPECT_NE(derive_link_sas(later), words);
}

TEST(LinkSas, DisplayText) {
  EXPECT_EQ(format_link_sas(sas_words(five("08 86 42 98 ff"))),
            "beacon-cedar-delta-ember / forest-garden-harbor-frost");
}

}  // namespace
