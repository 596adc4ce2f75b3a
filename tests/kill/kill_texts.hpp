#pragma once

// The texts of the kill tests, numbered from 1, and their client event ids, which the sending
// process and the checking test derive alike.

#include <fmt/format.h>

#include <string>

#include "zb/base/uuid.hpp"

namespace zb::test {

inline Uuid kill_text_id(int n) {
  return Uuid::parse(fmt::format("c0000000-0000-4000-8000-{:012d}", n)).value();
}

inline std::string kill_text(int n) {
  return fmt::format("текст {} of the burst", n);
}

}  // namespace zb::test
