#pragma once

// Hand-overs between threads that ThreadSanitizer cannot see: Qt's event queues and blocking
// calls order their threads with futexes inside the uninstrumented library. Everything a thread
// wrote before `handed_over(token)` is seen by a thread past a later `taken_over(token)`. Both
// are empty outside a ThreadSanitizer build.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zb {

inline void handed_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void taken_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace zb
