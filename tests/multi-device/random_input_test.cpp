// Seeded random inputs for the manual link code parser: mutated codes must never crash or read
// past their text, and whatever is accepted must be the canonical code of its fields.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link_code_fixture.hpp"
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

std::string mutate(std::string text, std::mt19937_64& rng) {
  static constexpr std::string_view kCharacters = "0123456789ABCDEFGHJKMNPQRSTVWXYZabcxyzILOUilou- \xc3\xff";
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!text.empty()) text[pick(text.size())] = kCharacters[pick(kCharacters.size())];
        break;
      case 1:
        text.insert(at, 1, kCharacters[pick(kCharacters.size())]);
        break;
      case 2:
        text.erase(at, pick(5) + 1);
        break;
      case 3:
        text.insert(at, 1, '-');
        break;
      case 4:
        text.resize(at);
        break;
      default:
        if (!text.empty()) {
          char& c = text[pick(text.size())];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        break;
    }
  }
  return text;
}

TEST(RandomInput, LinkCodeParserSurvivesMutatedCodes) {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  const long iterations = configured != nullptr ? std::atol(configured) : 100000;
  const auto corpus = seeds();
  std::mt19937_64 rng(0x11c0de5eed);
  long accepted = 0;
  for (long i = 0; i < iterations; ++i) {
    const std::string input = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
    const auto buffer = std::make_unique<std::uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
    std::copy(input.begin(), input.end(), buffer.get());
    const auto violation = zb::fuzz::check_link_code_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
    if (zb::multi_device::parse_manual_link_code(input)) ++accepted;
  }
  // Case changes and dashes keep a code valid, so some mutations must be accepted.
  if (iterations >= 1000) {
    EXPECT_GT(accepted, 0);
  }
}

}  // namespace
