// Seeded random inputs for the message-text functions: mutated Markdown bodies, links and
// misread texts must never crash or read past their bytes, the HTML holds only what the
// renderer makes with safe links in their opening form, and both rendered texts are UTF-8.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/random_input.hpp"
#include "text_input.hpp"

namespace {

// The characters that steer the Markdown parser, the link check and the repair.
constexpr std::string_view kTextSignificant =
    "*_`~[]()<>!#|-+.:/\\&;\"' \n\t{}@%=?1xX\xD0\xD1\xA0\xB2\xC2\xE2\x80";

struct Seed {
  std::string name;
  std::string text;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  for (const char* dir : {ZB_TEXT_CORPUS_DIR, ZB_TEXT_GOLDEN_DIR}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".html") continue;
      std::ifstream file(entry.path(), std::ios::binary);
      out.push_back(
          {entry.path().filename().string(),
           std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())});
    }
  }
  return out;
}

TEST(TextRandomInput, SavedInputsKeepTheirProperties) {
  for (const Seed& seed : seeds()) {
    const auto violation = zb::fuzz::check_text_input(
        reinterpret_cast<const std::uint8_t*>(seed.text.data()), seed.text.size());
    EXPECT_FALSE(violation.has_value()) << seed.name << ": " << *violation;
  }
}

TEST(TextRandomInput, MutatedInputsAreHandledSafely) {
  const std::vector<Seed> corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937_64 rng(0x74657874);
  const std::size_t count = zb::test::iterations(40000) / corpus.size() + 1;
  for (const Seed& seed : corpus) {
    SCOPED_TRACE(seed.name);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string input = zb::test::mutate(seed.text, rng, kTextSignificant, 4);
      const auto buffer = zb::test::exact_copy(input);
      const auto violation = zb::fuzz::check_text_input(buffer.get(), input.size());
      ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
    }
  }
}

}  // namespace
