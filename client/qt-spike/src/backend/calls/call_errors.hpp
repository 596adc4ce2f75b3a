#pragma once

// What a user is told when a call fails: the class of the failure, which is also the phase the
// call overlay shows, and a fixed sentence in place of the task's own error text.

#include <string>
#include <string_view>

namespace zb::backend {

struct HumanizedCallError {
  std::string error_class;  // "privacy_error" or "network_error"
  std::string message;
};

// Tests the lower-cased `error` for the microphone words, then for the key words; every other
// text is a broken connection.
HumanizedCallError humanize_call_error(std::string_view error);

}  // namespace zb::backend
