/*
 * Checks the random identifiers for shape, for repeatability and for an even spread of characters.
 * Each test draws from a seeded source, so a run gives the same result every time. The spread is
 * judged by a chi-square statistic over a long string, which would expose a biased way of picking
 * characters that checks of length and alphabet cannot see.
 */
#include "rand/random_identifiers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zb::ice {
namespace {

// Empty text passes, which is why the callers check the length separately.
bool only_from(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(RandomIdentifiers, UfragPwdAndCandidateIdHaveTheirLengthsPrefixAndAlphabets) {
  SeededRandom random(1);
  for (int i = 0; i < 200; ++i) {
    const std::string ufrag = generate_local_ufrag(random);
    EXPECT_EQ(ufrag.size(), 16u);
    EXPECT_TRUE(only_from(ufrag, ALPHABET_LETTERS)) << ufrag;
    const std::string pwd = generate_local_pwd(random);
    EXPECT_EQ(pwd.size(), 32u);
    EXPECT_TRUE(only_from(pwd, ALPHABET_LETTERS)) << pwd;
    const std::string id = generate_candidate_id(random);
    // 42 is the 10 characters of "candidate:" plus 32 random ones. The test must stop on a wrong
    // size, since substr(10) throws on text shorter than that.
    ASSERT_EQ(id.size(), 42u);
    EXPECT_TRUE(id.starts_with("candidate:")) << id;
    EXPECT_TRUE(only_from(std::string_view(id).substr(10), ALPHABET_CANDIDATE_ID)) << id;
  }
  EXPECT_EQ(ALPHABET_LETTERS.size(), 52u);
  EXPECT_EQ(ALPHABET_CANDIDATE_ID.size(), 64u);
  EXPECT_TRUE(ALPHABET_CANDIDATE_ID.ends_with("0123456789/+"));
}

TEST(RandomIdentifiers, EdgeLengthsAndAlphabets) {
  SeededRandom random(2);
  // An empty alphabet is an error only when a character has to be drawn: length 0 succeeds, length
  // 3 fails.
  EXPECT_EQ(random_string_from_charset(random, 0, ""), std::string());
  EXPECT_EQ(random_string_from_charset(random, 5, "x"), "xxxxx");
  const auto empty = random_string_from_charset(random, 3, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot sample empty range");
  EXPECT_EQ(empty.error().variant(), IceErrorCode::Other);
}

TEST(RandomIdentifiers, OneSeedGivesTheSameIdentifiers) {
  // Both sources must be used in the same order, as each call moves its source on. The later
  // comparisons thus also show that the earlier calls consumed equally much.
  SeededRandom a(99);
  SeededRandom b(99);
  EXPECT_EQ(generate_local_ufrag(a), generate_local_ufrag(b));
  EXPECT_EQ(generate_local_pwd(a), generate_local_pwd(b));
  EXPECT_EQ(generate_candidate_id(a), generate_candidate_id(b));
  EXPECT_EQ(random_string_from_charset(a, 32, ALPHABET_LETTERS),
            random_string_from_charset(b, 32, ALPHABET_LETTERS));
}

// Pearson's chi-square statistic of the counts of each character over `draws` characters.
double chi_square(std::string_view alphabet, std::size_t draws, RandomSource& random) {
  const auto text = generate_random_string(random, draws, alphabet);
  EXPECT_TRUE(text);
  std::array<std::size_t, 256> counts{};
  // The cast keeps the index within 0 to 255 where char is signed.
  for (const char c : *text) ++counts[static_cast<unsigned char>(c)];
  // For 200000 draws this is about 3846 for each of 52 letters and 3125 for each of 64 characters.
  const double expected = static_cast<double>(draws) / static_cast<double>(alphabet.size());
  double statistic = 0;
  for (const char c : alphabet) {
    const double delta = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
    statistic += delta * delta / expected;
  }
  return statistic;
}

TEST(RandomIdentifiers, CharactersAreDrawnUniformly) {
  // The 0.1 % critical values of chi-square for 51 and 63 degrees of freedom are about 95 and
  // 111. A modulo of one random byte by 52 would make the first 48 letters 5/4 as likely as
  // the last four, for a statistic near 600 over this many draws.
  SeededRandom random(2024);
  EXPECT_LT(chi_square(ALPHABET_LETTERS, 200'000, random), 95.0);
  EXPECT_LT(chi_square(ALPHABET_CANDIDATE_ID, 200'000, random), 111.0);
}

}  // namespace
}  // namespace zb::ice
