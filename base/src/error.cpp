/*
 * Joins the contexts, walked from last to first, and the cause with colons.
 */
#include "zb/base/error.hpp"

namespace zb {

std::string Error::to_string() const {
  std::string text;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    text += *it;
    text += ": ";
  }
  text += cause_;
  return text;
}

}  // namespace zb
