// Seeded random inputs for every reader the wire tool knows: mutations of valid documents
// must never crash, read past their buffer (the sanitizer build checks that) or break the
// write-then-read property. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/random_input.hpp"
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

// JSON structure, number and literal characters, a control byte, DEL and bytes of UTF-8
// sequences.
constexpr std::string_view kAlphabet =
    "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xf0u";

TEST(RandomInput, EveryReaderSurvivesMutatedDocuments) {
  const std::size_t iterations = zb::test::iterations(20000);
  const auto corpus = seeds();
  std::mt19937_64 rng(0x5eed2026);
  for (std::size_t i = 0; i < iterations; ++i) {
    const std::string input = zb::test::mutate(corpus[i % corpus.size()], rng, kAlphabet, 4);
    const auto buffer = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_wire_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
  }
}

}  // namespace
