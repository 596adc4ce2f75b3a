// Seeded random inputs for the manual link code parser: mutated codes must never crash or read
// past their text, and whatever is accepted must be the canonical code of its fields.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "link_code_fixture.hpp"
#include "support/random_input.hpp"
#include "trust_input.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace {

using namespace link_code_test;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* origin : {"https://a", "https://chat.example.org:8443", "https://10.0.0.1"}) {
    out.push_back(*zb::multi_device::format_manual_link_code(origin, kAccount, kLink, kCapability));
  }
  out.push_back(crockford_code(binary_form(1, 10, "https://\xc3\xbc")));
  // Saved fuzz inputs of the link code parser.
  for (const auto& entry : std::filesystem::directory_iterator(ZB_TRUST_CORPUS_DIR)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return out;
}

// Code characters in both cases, letters outside the code alphabet, a dash, a space and bytes
// that are not ASCII.
constexpr std::string_view kCharacters = "0123456789ABCDEFGHJKMNPQRSTVWXYZabcxyzILOUilou- \xc3\xff";

TEST(RandomInput, LinkCodeParserSurvivesMutatedCodes) {
  const std::size_t iterations = zb::test::iterations(100000);
  const auto corpus = seeds();
  std::mt19937_64 rng(0x11c0de5eed);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    const std::string input = zb::test::mutate(corpus[i % corpus.size()], rng, kCharacters, 3);
    const auto buffer = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_link_code_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
    if (zb::multi_device::parse_manual_link_code(input)) ++accepted;
  }
  // Case changes and dashes keep a code valid, so some mutations must be accepted.
  if (iterations >= 1000) {
    EXPECT_GT(accepted, 0u);
  }
}

}  // namespace
