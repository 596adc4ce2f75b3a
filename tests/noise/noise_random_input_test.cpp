// Seeded random inputs for the readers of the link relay's replies and of the link handshake's
// messages: mutated inputs must never crash or read past their bytes, an accepted relay reply
// keeps the relay's promises, and every change to an authenticated message is refused.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "relay_input.hpp"
#include "support/random_input.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"
#include "zb/wire/records/device_links.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Seed {
  std::string name;
  Bytes bytes;
  std::string_view alphabet;  // the bytes mutations insert; empty for any byte
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  const char* names[] = {"message 1", "message 2", "message 3", "transport message"};
  std::size_t index = 0;
  for (Bytes& message : zb::fuzz::relay_link_messages()) {
    out.push_back({names[index++], std::move(message), zb::test::kAnyByte});
  }
  for (const auto& entry : std::filesystem::directory_iterator(ZB_RELAY_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    out.push_back({entry.path().filename().string(),
                   Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
                   zb::test::kJsonSignificant});
  }
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The saved relay reply must be one the issuer accepts, or its mutations would only exercise
// the refusal paths.
TEST(NoiseRandomInput, SavedRelayReplyIsAccepted) {
  const Bytes body =
      read_file(std::filesystem::path(ZB_RELAY_CORPUS_DIR) / "issuer_reads_target_frames.json");
  auto reply = zb::wire::read<zb::wire::NoiseRelayResponse>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  ASSERT_TRUE(reply);
  auto accepted = zb::multi_device::check_relay_response(*reply, zb::multi_device::RelayRole::issuer,
                                                         0, {}, {}, zb::fuzz::kRelayReaderNowMs);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->frames.size(), 2u);
}

TEST(NoiseRandomInput, MutatedInputsAreHandledSafely) {
  const std::vector<Seed> corpus = seeds();
  ASSERT_GT(corpus.size(), 4u) << "the fixed link or the saved replies are missing";
  std::mt19937_64 rng(0x6e6f697365);
  const std::size_t count = zb::test::iterations(120000) / corpus.size();
  for (const Seed& seed : corpus) {
    SCOPED_TRACE(seed.name);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes input = zb::test::mutate(seed.bytes, rng, seed.alphabet, 3);
      const auto buffer = zb::test::exact_copy(input);
      const auto violation = zb::fuzz::check_relay_input(buffer.get(), input.size());
      ASSERT_FALSE(violation.has_value()) << *violation << " (" << input.size() << " bytes)";
    }
  }
}

}  // namespace
