#pragma once

// Shared pieces of the seeded random-input tests: how many inputs to try, random edits of valid
// inputs, and the exact-size copy that lets the sanitizer build catch a read past the end.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>

namespace zb::test {

// `default_count` in the default run; the soak run sets ZB_FUZZ_ITERATIONS to a decimal count.
// A value that is not a whole number keeps the default.
inline std::size_t iterations(std::size_t default_count) {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  if (configured == nullptr) return default_count;
  const std::string_view text(configured);
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  return error == std::errc{} && end == text.data() + text.size() ? count : default_count;
}

// The characters that steer a JSON reader, for mutations of JSON documents.
inline constexpr std::string_view kJsonSignificant = "{}[],:\"\\0123456789-e.ntfl= ";

// The alphabet of binary inputs: every element written is any byte.
inline constexpr std::string_view kAnyByte;

// Returns `input`, a container of bytes or chars, after 1 to `max_edits` random edits, each one
// of: flip a bit, overwrite an element, insert one, delete a run, copy a run to another place,
// append a run, cut the input short, or change the case of a letter. Half of the elements
// written come from `alphabet`, the characters that steer the format's reader, and the others
// are any byte; with an empty alphabet all of them are any byte.
template <class Container>
Container mutate(Container input, std::mt19937_64& rng, std::string_view alphabet,
                 std::size_t max_edits = 1) {
  using Element = typename Container::value_type;
  const auto pick = [&rng](std::size_t bound) {
    return bound == 0 ? 0 : static_cast<std::size_t>(rng() % bound);
  };
  // Mostly short runs, now and then up to 64 elements.
  const auto run_length = [&pick] { return 1 + pick(std::size_t{1} << pick(7)); };
  const auto element = [&] {
    const bool any_byte = alphabet.empty() || rng() % 2 == 0;
    const char chosen = any_byte ? static_cast<char>(rng()) : alphabet[pick(alphabet.size())];
    return static_cast<Element>(chosen);
  };
  const auto offset = [&input](std::size_t i) {
    return input.begin() + static_cast<std::ptrdiff_t>(i);
  };
  for (std::size_t edits = 1 + pick(max_edits); edits > 0; --edits) {
    const std::size_t size = input.size();
    const std::size_t at = pick(size);       // an element, when there is one
    const std::size_t gap = pick(size + 1);  // a place before, between or after the elements
    switch (size == 0 ? 2 : pick(8)) {       // an empty input can only grow
      case 0:
        input[at] ^= static_cast<Element>(1u << pick(8));
        break;
      case 1:
        input[at] = element();
        break;
      case 2:
        input.insert(offset(gap), element());
        break;
      case 3:
        input.erase(offset(at), offset(std::min(size, at + run_length())));
        break;
      case 4: {
        const Container run(offset(at), offset(std::min(size, at + run_length())));
        input.insert(offset(gap), run.begin(), run.end());
        break;
      }
      case 5:
        for (std::size_t n = run_length(); n > 0; --n) input.push_back(element());
        break;
      case 6:
        input.resize(at);
        break;
      default: {
        const auto lower = static_cast<unsigned char>(input[at] | 0x20);
        if (lower >= 'a' && lower <= 'z') input[at] ^= static_cast<Element>(0x20);
        break;
      }
    }
  }
  return input;
}

// A heap copy of exactly the input's size, so that reading one element past it is caught.
template <class Container>
std::unique_ptr<std::uint8_t[]> exact_copy(const Container& input) {
  auto copy = std::make_unique<std::uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), copy.get());
  return copy;
}

}  // namespace zb::test
