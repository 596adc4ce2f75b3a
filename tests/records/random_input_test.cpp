// Seeded random inputs for every reader the wire tool knows: mutations of valid documents
// must never crash, read past their buffer (the sanitizer build checks that) or break the
// write-then-read property. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wire_input.hpp"

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out = {
      R"({"version":1,"id":"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e","name":"n","note":null})",
      R"([1,"0189a3f27c4e4b1a9d2e5f6a7b8c9d0e",{"a":[true,false,null]},-12.5e-3])",
      R"({"group":null})",
      R"("pending_key_setup")",
      R"("2023-11-14T22:13:20.999+01:00")",
      R"({"s":"\ud83d\ude00 \u00e9 \" \\ \/ \b\f\n\r\t","n":18446744073709551615})",
      "[[[[[[[[[[{}]]]]]]]]]]",
  };
  const std::filesystem::path corpus = ZB_WIRE_CORPUS_DIR;
  if (std::filesystem::is_directory(corpus)) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      std::ifstream file(entry.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

std::string mutate(std::string text, std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xf0u";
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        text.insert(at, 1, kAlphabet[pick(sizeof kAlphabet - 1)]);
        break;
      case 2:
        text.erase(at, pick(8) + 1);
        break;
      case 3:
        if (!text.empty()) {
          const std::size_t from = pick(text.size());
          text.insert(at, text.substr(from, pick(16) + 1));
        }
        break;
      case 4:
        text.resize(at);
        break;
      default:
        if (!text.empty()) text[pick(text.size())] = kAlphabet[pick(sizeof kAlphabet - 1)];
        break;
    }
  }
  return text;
}

TEST(RandomInput, EveryReaderSurvivesMutatedDocuments) {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  const long iterations = configured != nullptr ? std::atol(configured) : 20000;
  const auto corpus = seeds();
  std::mt19937_64 rng(0x5eed2026);
  for (long i = 0; i < iterations; ++i) {
    const std::string input = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
    // An exact-size heap copy, so that reading one byte past the end is caught.
    const auto buffer = std::make_unique<std::uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
    std::copy(input.begin(), input.end(), buffer.get());
    const auto violation = zb::fuzz::check_wire_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
  }
}

}  // namespace
