#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace zb {

// Source of random bytes. The program uses the operating system's generator; tests use a
// seeded deterministic one so that keys, nonces and identifiers are reproducible.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
  static SystemRandom& instance();
};

// Deterministic stream from a 64-bit seed (libsodium's seeded generator). Not for secrets.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  std::uint8_t seed_[32] = {};
  std::uint64_t counter_ = 0;
};

// A number drawn uniformly from 0 to `bound` - 1 (`bound` must be above 0), without the bias
// of a plain modulo: draws that would favour the low numbers are thrown away and drawn again.
std::size_t uniform_index(RandomSource& random, std::size_t bound);

}  // namespace zb
