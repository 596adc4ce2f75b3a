#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace zb {

// A shared value (`T` may be const) that is swapped whole and read without a lock: a reader gets the value that
// was current when it looked, and keeps it alive for as long as it holds it. Empty at first.
template <class T>
class AtomicSlot {
 public:
  AtomicSlot() = default;
  explicit AtomicSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSlot(const AtomicSlot&) = delete;
  AtomicSlot& operator=(const AtomicSlot&) = delete;

  std::shared_ptr<T> load() const { return value_.load(); }
  void store(std::shared_ptr<T> value) { value_.store(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    return value_.exchange(std::move(value));
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace zb
