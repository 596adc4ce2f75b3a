#pragma once

// Random edits of valid inputs for the seeded random-input tests. ZB_FUZZ_ITERATIONS raises
// the number of inputs for the soak run.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "zb/base/base64.hpp"

namespace zb::crypto::testing {

inline std::size_t iterations(std::size_t default_count) {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  return configured != nullptr ? std::strtoull(configured, nullptr, 10) : default_count;
}

// One random edit: flip a bit, overwrite a byte with a JSON-significant one, delete a run,
// duplicate a run, or cut the input short.
inline void mutate(Bytes& input, std::mt19937_64& rng) {
  static constexpr char kSignificant[] = "{}[],:\"\\0123456789-e.ntfl= ";
  if (input.empty()) {
    input.push_back('{');
    return;
  }
  const std::size_t at = rng() % input.size();
  const std::size_t run = std::min<std::size_t>(1 + rng() % 16, input.size() - at);
  switch (rng() % 5) {
    case 0:
      input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      input[at] = static_cast<std::uint8_t>(kSignificant[rng() % (sizeof kSignificant - 1)]);
      break;
    case 2:
      input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(at + run));
      break;
    case 3:
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at + run));
      break;
    default:
      input.resize(at);
      break;
  }
}

}  // namespace zb::crypto::testing
