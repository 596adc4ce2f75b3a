#include "zb/base/large_buffers.hpp"

#include <malloc.h>

namespace zb {

void keep_freed_large_buffers_for_reuse() {
  // 32 MiB is the largest threshold the allocator takes on 64-bit systems.
  constexpr int kHeapBufferLimit = 32 * 1024 * 1024;
  constexpr int kRetainedFreeHeap = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  mallopt(M_TRIM_THRESHOLD, kRetainedFreeHeap);
}

}  // namespace zb
