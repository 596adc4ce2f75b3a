#include "zb/base/large_buffers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>

namespace zb {
namespace {

// An attachment chunk's buffer comes from the heap, and once freed its memory stays there for
// the next chunk instead of being handed back to the system.
TEST(LargeBuffers, AFreedChunkBufferStaysInTheHeapForTheNext) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  keep_freed_large_buffers_for_reuse();
  constexpr std::size_t kChunk = 12 * 1024 * 1024;
  const std::size_t mapped_before = mallinfo2().hblkhd;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "the buffer was mapped on its own";
  buffer[kChunk - 1] = 1;
  buffer.reset();
  EXPECT_GE(mallinfo2().fordblks, kChunk) << "the freed memory left the heap";
}

}  // namespace
}  // namespace zb
