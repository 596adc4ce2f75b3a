#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zb/device_trust/secure_bytes.hpp"

namespace zb::linking {

// A text that is a secret or carries one (a link code, a bootstrap credential): its bytes are
// wiped when it goes or is overwritten. It has no printable form; `view` is for the few places
// that must hand the text on (the screen, a request header).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  // A move copies and wipes the source: a moved-from string may keep its characters.
  SecretText(SecretText&& other) : text_(other.text_) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) {
    if (this != &other) {
      *this = other;
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  void wipe() {
    device_trust::secure_wipe(text_);
    text_.clear();
  }
  std::string text_;
};

}  // namespace zb::linking
