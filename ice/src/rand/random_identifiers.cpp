/*
 * Builds random text by making one uniform draw per character through a single shared loop. Text
 * over a caller's alphabet passes a check first and can come back as an error, while the
 * fixed-alphabet generators go straight to the loop and return plain strings.
 */
#include "rand/random_identifiers.hpp"

namespace zb::ice {
namespace {

// The fixed alphabets are never empty.
std::string from_fixed_alphabet(RandomSource& random, std::size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[uniform_index(random, alphabet.size())];
  return out;
}

}  // namespace

IceResult<std::string> generate_random_string(RandomSource& random, std::size_t n,
                                              std::string_view alphabet) {
  // Tested before the alphabet, so zero length with an empty alphabet succeeds.
  if (n == 0) return std::string();
  // An empty alphabet has no valid index to draw.
  if (alphabet.empty()) return std::unexpected(IceError::other(std::string(kEmptyAlphabet)));
  return from_fixed_alphabet(random, n, alphabet);
}

std::string generate_local_ufrag(RandomSource& random) {
  return from_fixed_alphabet(random, 16, ALPHABET_LETTERS);
}

std::string generate_local_pwd(RandomSource& random) {
  return from_fixed_alphabet(random, 32, ALPHABET_LETTERS);
}

std::string generate_candidate_id(RandomSource& random) {
  return std::string(kCandidateIdPrefix) + from_fixed_alphabet(random, 32, ALPHABET_CANDIDATE_ID);
}

IceResult<std::string> random_string_from_charset(RandomSource& random, std::size_t n,
                                                  std::string_view alphabet) {
  return generate_random_string(random, n, alphabet);
}

}  // namespace zb::ice
