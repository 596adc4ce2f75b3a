#pragma once

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace zb::device_trust::detail {

// libsodium picks its implementations at initialisation; call before any primitive.
inline void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace zb::device_trust::detail
