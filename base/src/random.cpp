#include "zb/base/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zb {
namespace {

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

void SystemRandom::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SystemRandom& SystemRandom::instance() {
  static SystemRandom random;
  return random;
}

SeededRandom::SeededRandom(std::uint64_t seed) {
  ensure_sodium();
  std::memcpy(seed_, &seed, sizeof seed);
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  std::lock_guard lock(mutex_);
  // Each call draws from a fresh seed derived from the base seed and a counter, so a sequence
  // of calls is reproducible whatever sizes are asked for.
  std::uint8_t call_seed[randombytes_SEEDBYTES];
  std::memcpy(call_seed, seed_, sizeof call_seed);
  const std::uint64_t n = counter_++;
  for (std::size_t i = 0; i < sizeof n; ++i) call_seed[8 + i] ^= static_cast<std::uint8_t>(n >> (8 * i));
  randombytes_buf_deterministic(out.data(), out.size(), call_seed);
}

std::size_t uniform_index(RandomSource& random, std::size_t bound) {
  // Of the 2^64 draws, the lowest 2^64 mod bound are dropped, so that every residue is taken
  // by the same number of the draws kept.
  const std::uint64_t range = bound;
  const std::uint64_t dropped = (0 - range) % range;
  while (true) {
    std::uint64_t draw = 0;
    random.fill(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
    if (draw >= dropped) return static_cast<std::size_t>(draw % range);
  }
}

}  // namespace zb
