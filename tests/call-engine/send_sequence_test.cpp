// The numbers of this device's sealed signals: distinct under concurrent seals, continued by a
// later session of the same call, started at a random base for each new call.

#include "webrtc_call/send_sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <thread>

#include "webrtc_call/signal_frames.hpp"

namespace zb::call {
namespace {

// Fills every byte with one value.
class ConstantRandom final : public RandomSource {
 public:
  explicit ConstantRandom(std::uint8_t byte) : byte_(byte) {}
  void fill(std::span<std::uint8_t> out) override { std::ranges::fill(out, byte_); }

 private:
  std::uint8_t byte_;
};

class SendSequenceTest : public ::testing::Test {
 protected:
  // The sequence numbers are read out of really sealed frames, so the offer needs ids and a key
  // that sealing accepts. The call id and device_ together select a counter in the registry.
  SendSequenceTest() {
    offer_.call_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    offer_.conversation_id = *Uuid::parse("0f0e0d0c-0b0a-0908-0706-050403020100");
    offer_.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  }

  // Reads the number back from the first eight bytes of the frame, highest byte first: the bytes
  // 0, 0, 0, 0, 0, 0, 1, 2 give 258. A failed seal is reported and yields 0, as the loop then does
  // not run. Several threads may call this at once, because they only read the members and the
  // counter is atomic.
  std::uint64_t seal(std::atomic<std::uint64_t>& counter) const {
    const auto frame = seal_call_signal(offer_, device_, counter,
                                        wire::Value(wire::Value::Object{{"kind", "ready"}}));
    EXPECT_TRUE(frame);
    std::uint64_t sequence = 0;
    for (std::size_t i = 0; i < 8 && frame; ++i) sequence = (sequence << 8) | (*frame)[i];
    return sequence;
  }

  wire::CallOfferContent offer_;
  Uuid device_ = *Uuid::parse("11111111-2222-4333-8444-555555555555");
};

TEST_F(SendSequenceTest, ConcurrentSealsGetDistinctConsecutiveNumbers) {
  std::atomic<std::uint64_t> counter{0};
  // Each thread appends to a vector of its own, so no lock is needed. The outer vector must not
  // change its size while the threads run.
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> tasks;
  for (auto& numbers : taken) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 250; ++i) numbers.push_back(seal(counter));
    });
  }
  for (auto& task : tasks) task.join();
  std::vector<std::uint64_t> all;
  for (const auto& numbers : taken) {
    // Each thread must see its own numbers rise. Equal neighbours would pass this check, but the
    // comparison of all the numbers below catches them.
    EXPECT_TRUE(std::ranges::is_sorted(numbers));
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  std::ranges::sort(all);
  std::vector<std::uint64_t> expected(1000);
  // The counter starts at 0 and a seal uses the next number, so 4 * 250 seals take 1 to 1000. A
  // gap or a duplicate breaks the equality.
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}

TEST_F(SendSequenceTest, TheFirstSessionOfACallStartsRightAfterItsDrawnBase) {
  // A second generator with the same seed foretells the base that the registry will draw. This
  // holds only while that base is the first thing the registry takes from its generator.
  SeededRandom same_seed(7);
  const std::uint64_t base = draw_sequence_base(same_seed);
  SeededRandom random(7);
  SendSequenceRegistry registry(random);
  const auto counter = registry.counter_for(offer_.call_id, device_);
  EXPECT_EQ(seal(*counter), base + 1);
  EXPECT_EQ(seal(*counter), base + 2);
}

TEST_F(SendSequenceTest, ALaterSessionOfTheCallContinuesAfterTheEarlierOne) {
  SeededRandom random(11);
  SendSequenceRegistry registry(random);
  std::uint64_t last = 0;
  {
    // The first session's handle is gone before the second one asks, so the registry itself must
    // keep the count. Three seals use base + 1 to base + 3, and the later session goes on with
    // base + 4.
    const auto first_session = registry.counter_for(offer_.call_id, device_);
    for (int i = 0; i < 3; ++i) last = seal(*first_session);
  }
  const auto second_session = registry.counter_for(offer_.call_id, device_);
  EXPECT_EQ(seal(*second_session), last + 1);
}

TEST_F(SendSequenceTest, EveryCallAndDeviceDrawsABaseOfItsOwn) {
  SeededRandom random(3);
  SendSequenceRegistry registry(random);
  const Uuid other_call = *Uuid::parse("99999999-4455-6677-8899-aabbccddeeff");
  const Uuid other_device = *Uuid::parse("22222222-2222-4333-8444-555555555555");
  const auto first = registry.counter_for(offer_.call_id, device_);
  const auto call = registry.counter_for(other_call, device_);
  const auto device = registry.counter_for(offer_.call_id, other_device);
  // These two compare the counters' identity, the next three the bases they hold. The last line
  // asks for the first pair again and must get the same counter, not a new draw.
  EXPECT_NE(first, call);
  EXPECT_NE(first, device);
  EXPECT_NE(first->load(), call->load());
  EXPECT_NE(first->load(), device->load());
  EXPECT_NE(call->load(), device->load());
  EXPECT_EQ(registry.counter_for(offer_.call_id, device_), first);
}

TEST(SequenceBase, LiesFromOneTo2To62SoThatTheCounterCannotWrap) {
  // The two constant sources reach the ends of the range: zero bytes give 1, so a base is not 0,
  // and 0xFF bytes give exactly 2 to the 62.
  ConstantRandom zeros(0x00);
  ConstantRandom ones(0xFF);
  EXPECT_EQ(draw_sequence_base(zeros), 1U);
  EXPECT_EQ(draw_sequence_base(ones), kMaxSequenceBase);
  EXPECT_EQ(kMaxSequenceBase, std::uint64_t{1} << 62);
  // Even from the largest base, 2^64 - 1 - 2^62 numbers are left, which is almost three times
  // 2^62.
  EXPECT_GE(std::numeric_limits<std::uint64_t>::max() - draw_sequence_base(ones), kMaxSequenceBase);
  SeededRandom random(5);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t base = draw_sequence_base(random);
    ASSERT_GE(base, 1U);
    ASSERT_LE(base, kMaxSequenceBase);
  }
}

TEST(SendSequenceRegistryOfTheProcess, IsOneRegistry) {
  // The process-wide registry outlives the test, so fresh random ids keep this test apart from
  // counters that other tests have created.
  const Uuid call = Uuid::random(SystemRandom::instance());
  const Uuid device = Uuid::random(SystemRandom::instance());
  EXPECT_EQ(SendSequenceRegistry::process().counter_for(call, device),
            SendSequenceRegistry::process().counter_for(call, device));
  EXPECT_GE(SendSequenceRegistry::process().counter_for(call, device)->load(), 1U);
}

}  // namespace
}  // namespace zb::call
