/*
 * Checks a bounded packet queue: what a write costs against the limit, which refusal each bad
 * write gets, and how reads behave when a packet is waiting, too long, absent, or cut off by a
 * close. The single-threaded tests start a read as a coroutine and let it proceed only when the
 * run time is settled, so a read that is still waiting can be observed. The last test puts the
 * writer and the reader on separate threads and checks that numbered packets arrive complete and
 * in order.
 */
#include "net/packet_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.hpp"

namespace zb::ice::net {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kAgentLimit = 1'000'000;

std::vector<std::uint8_t> packet_of(std::size_t length, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(length, fill);
}

// Folds acceptance and refusal into one string, so that a table row can name either outcome.
std::string error_text(const NetResult<void>& result) {
  return result ? std::string("accepted") : result.error().cause();
}

// Worked through: 15 packets of 65535 bytes cost 15 * 65537 = 983055, which leaves 16945 of
// 1000000. A last packet of 16943 bytes plus its two fits exactly, and 16944 does not. With a
// limit of 10, a packet of 8 uses everything, while one of 6 leaves just the two bytes an empty
// packet costs. A limit of 0 means no limit.
TEST(PacketBuffer, WritesAreCountedWithTwoBytesEachAgainstTheLimit) {
  const struct {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> accepted;  // written first, each must be taken
    std::size_t last;
    const char* outcome;
  } cases[] = {
      {"exactly the limit", kAgentLimit, std::vector<std::size_t>(15, 65535), 16943, "accepted"},
      {"one byte over", kAgentLimit, std::vector<std::size_t>(15, 65535), 16944, "buffer: full"},
      {"largest packet into an empty buffer", kAgentLimit, {}, 65535, "accepted"},
      {"65,536 bytes", kAgentLimit, {}, 65536, "packet too big"},
      {"an empty packet still costs two bytes", 10, {8}, 0, "buffer: full"},
      {"an empty packet in the last two bytes", 10, {6}, 0, "accepted"},
      {"no limit", 0, std::vector<std::size_t>(20, 65535), 65535, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer buffer(c.limit);
    // Stops the test at once if a filling write is refused, because the last outcome would then be
    // measured against the wrong fill level.
    for (const std::size_t length : c.accepted) ASSERT_TRUE(buffer.write(packet_of(length)));
    EXPECT_EQ(error_text(buffer.write(packet_of(c.last))), c.outcome);
  }
  PacketBuffer full(kAgentLimit);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(full.write(packet_of(65535)));
  ASSERT_TRUE(full.write(packet_of(16943)));
  // queued_bytes() counts the two extra bytes of each packet as well, so a full buffer reports the
  // limit itself and not the sum of the payloads.
  EXPECT_EQ(full.queued_bytes(), kAgentLimit);
}

TEST(PacketBuffer, RefusalsAreIoErrorsOfKindOther) {
  PacketBuffer buffer(10);
  // 9 bytes cost 11, one more than the limit of 10, though the payload alone would fit.
  const auto refused = buffer.write(packet_of(9));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_io());
  EXPECT_EQ(refused.error().io_kind(), IoKind::Other);
  buffer.close();
  EXPECT_EQ(error_text(buffer.write(packet_of(1))), "buffer: closed");
  EXPECT_EQ(error_text(buffer.write(packet_of(70000))), "packet too big") << "checked first";
}

// The target bytes and the outcome are members because a read may still be waiting when start_read
// returns, and it writes to both later.
class PacketBufferReads : public ::testing::Test {
 protected:
  // Starts one read of up to `capacity` bytes; its outcome lands in `outcome_`.
  void start_read(std::size_t capacity) {
    // Call this only when no earlier read is waiting: assign may move the storage that the waiting
    // read is to fill.
    outcome_.reset();
    read_into_.assign(capacity, 0);
    run_.spawn(
        [this]() -> asio::awaitable<void> { outcome_.emplace(co_await buffer_.read(read_into_)); });
    run_.settle();
  }

  test::DrivenRunTime run_;
  PacketBuffer buffer_{kAgentLimit};
  std::vector<std::uint8_t> read_into_;
  std::optional<NetResult<std::size_t>> outcome_;
};

TEST_F(PacketBufferReads, PacketsComeOutWholeInOrderAndAShortReadConsumesItsPacket) {
  std::vector<std::uint8_t> first(100);
  // Each byte holds its own index, so the later comparison also shows that the part kept is the
  // start of the packet.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(buffer_.write(first));
  ASSERT_TRUE(buffer_.write(packet_of(7, 0x11)));

  start_read(60);
  ASSERT_TRUE(outcome_.has_value());
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error().cause(), "buffer: short");
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 60), read_into_)
      << "the part that fits is filled";

  // Had the short read left the other 40 bytes queued, this read would return them instead of the
  // 7-byte packet.
  start_read(60);
  ASSERT_TRUE(outcome_.has_value());
  ASSERT_TRUE(*outcome_);
  EXPECT_EQ(**outcome_, 7u) << "the next read returns the following packet";
  EXPECT_EQ(read_into_[0], 0x11);
  // The packet that was cut short must give back its full cost, not just the part that was read.
  EXPECT_EQ(buffer_.queued_bytes(), 0u);
}

TEST_F(PacketBufferReads, AWaitingReaderIsWokenByAWrite) {
  start_read(16);
  EXPECT_FALSE(outcome_.has_value()) << "nothing queued yet";
  ASSERT_TRUE(buffer_.write(packet_of(5)));
  // The woken read gets to run only here, when the context is polled.
  run_.settle();
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_EQ(*outcome_, 5u);
}

TEST_F(PacketBufferReads, CloseWakesAWaitingReaderAndLeavesQueuedPacketsReadable) {
  start_read(16);
  buffer_.close();
  run_.settle();
  ASSERT_TRUE(outcome_.has_value());
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error().cause(), "buffer: closed");

  // A second buffer is needed, as the first is already closed and takes no more writes.
  PacketBuffer queued(kAgentLimit);
  ASSERT_TRUE(queued.write(packet_of(3)));
  queued.close();
  std::vector<std::optional<NetResult<std::size_t>>> reads(2);
  run_.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> into(16);
    // The second read finds the queue empty but closed, so it completes with an error instead of
    // waiting, and the coroutine ends within the settle below.
    for (auto& read : reads) read.emplace(co_await queued.read(into));
  });
  run_.settle();
  ASSERT_TRUE(reads[0] && reads[1]);
  EXPECT_EQ(*reads[0], 3u) << "queued before the close";
  ASSERT_FALSE(*reads[1]);
  EXPECT_EQ(reads[1]->error().cause(), "buffer: closed");
}

TEST(PacketBuffer, AWriterAndAReaderOnTwoThreadsLoseAndDuplicateNothing) {
  constexpr std::uint32_t kPackets = 100'000;
  // Each packet costs 4 + 2 bytes, so at most 682 fit (4092 bytes) and the 683rd is refused until
  // the reader takes one.
  PacketBuffer buffer(4096);  // small, so the writer meets a full buffer often
  std::vector<std::uint32_t> received;
  received.reserve(kPackets);
  // Written by the reader thread without a lock, like the received numbers, and so read here only
  // after the join.
  std::string failure;

  asio::io_context reader_context;
  // The coroutine is spawned before the thread starts, because run() returns at once on a context
  // without work.
  asio::co_spawn(
      reader_context,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> into(64);
        while (received.size() < kPackets) {
          const auto read = co_await buffer.read(into);
          if (!read || *read != 4) {
            failure = read ? "a packet of another length" : read.error().cause();
            co_return;
          }
          std::uint32_t number = 0;
          // Reassembles the number with the lowest byte first, as the writer lays it out: 258 is
          // sent as 2, 1, 0, 0 and read as 2 + (1 << 8). The cast comes before the shift so that
          // the top byte is not shifted into the sign of an int.
          for (int i = 0; i < 4; ++i) number |= static_cast<std::uint32_t>(into[i]) << (8 * i);
          received.push_back(number);
        }
      },
      asio::detached);
  std::thread reader([&] { reader_context.run(); });

  for (std::uint32_t number = 0; number < kPackets; ++number) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
        static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    while (!buffer.write(bytes)) std::this_thread::yield();  // full: the reader catches up
  }
  reader.join();

  EXPECT_EQ(failure, "");
  ASSERT_EQ(received.size(), kPackets);
  // Since the writer counts up from 0, position and content must agree; a lost, repeated or
  // reordered packet shows at its first position. Stopping there avoids one failure for each
  // packet after it.
  for (std::uint32_t number = 0; number < kPackets; ++number) {
    if (received[number] != number) {
      ADD_FAILURE() << "packet " << number << " came out as " << received[number];
      break;
    }
  }
}

}  // namespace
}  // namespace zb::ice::net
