/*
 * Gathers the lines given to the log sink from construction to destruction. A mutex guards the
 * list, so lines may arrive on one thread while a test looks at them on another.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zb/net/log.hpp"

namespace zb::test {

// The network layer's log lines while it lives.
class NetLogCapture {
 public:
  NetLogCapture() {
    // The sink keeps `this`, hence the deleted copies.
    net::set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink without bringing back an earlier one, so two captures must not overlap.
  ~NetLogCapture() { net::set_log_sink({}); }
  NetLogCapture(const NetLogCapture&) = delete;
  NetLogCapture& operator=(const NetLogCapture&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zb::test
