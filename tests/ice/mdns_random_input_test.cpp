// Seeded random input into the DNS message reader of the multicast DNS connection. Inputs start
// with a plausible header and are sprinkled with compression pointers and label lengths, so that
// the name paths are reached, not only the header checks. ZB_FUZZ_ITERATIONS raises the count.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "mdns_input.hpp"
#include "support/random_input.hpp"

namespace {

TEST(MdnsRandomInput, ReaderStaysWithinThePacketAndReadsBackWhatItAccepts) {
  std::mt19937_64 generator(0x6d646e73);
  for (std::size_t i = 0; i < zb::test::iterations(20'000); ++i) {
    std::vector<std::uint8_t> input(generator() % 320);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(generator());
    if (input.size() >= 12) {
      for (const std::size_t count : {4, 6}) {
        input[count] = 0;
        input[count + 1] = static_cast<std::uint8_t>(generator() % 4);
      }
      for (std::size_t at = 12; at < input.size(); ++at) {
        switch (generator() % 8) {
          case 0:  // a pointer somewhere into the packet, backwards or not
            input[at] = 0xC0;
            if (at + 1 < input.size())
              input[++at] = static_cast<std::uint8_t>(generator() % input.size());
            break;
          case 1:
          case 2:  // a short label length
            input[at] = static_cast<std::uint8_t>(generator() % 64);
            break;
          case 3:
            input[at] = 0;
            break;
          default:
            break;
        }
      }
    }
    // Exactly as long as the data, so that a read past it is seen by the sanitizers.
    auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    const auto violation = zb::fuzz::check_mdns_input(copy.get(), input.size());
    ASSERT_FALSE(violation) << *violation;
  }
}

}  // namespace
