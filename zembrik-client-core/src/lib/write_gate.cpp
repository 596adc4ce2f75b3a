/*
 * Hands out turns per database path: a caller gets the shared gate, enters with a ticket and must
 * leave after Entry::entered.
 */
#include "write_gate.hpp"

#include <algorithm>
#include <unordered_map>

namespace zb::store::sqlite::detail {

std::shared_ptr<WriteGate> WriteGate::of(const std::string& path) {
  if (path.empty()) return nullptr;
  static std::mutex registry_mutex;
  // Weak pointers let a gate die with its last user; expired entries are swept when a new gate is
  // made.
  static std::unordered_map<std::string, std::weak_ptr<WriteGate>> registry;
  const std::lock_guard lock(registry_mutex);
  if (auto gate = registry[path].lock()) return gate;
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<WriteGate>();
  registry[path] = gate;
  return gate;
}

WriteGate::Entry WriteGate::enter(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // Queueing here would make the thread wait for itself until its patience ran out.
  if (taken_ && holder_ == std::this_thread::get_id()) return Entry::already_inside;
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool served = turn_changed_.wait_for(
      lock, patience, [&] { return !taken_ && waiting_.front() == ticket; });
  if (!served) {
    waiting_.erase(std::ranges::find(waiting_, ticket));
    // The waiter behind this one may be first in line now.
    turn_changed_.notify_all();
    return Entry::timed_out;
  }
  waiting_.pop_front();
  taken_ = true;
  holder_ = std::this_thread::get_id();
  return Entry::entered;
}

void WriteGate::leave() {
  {
    const std::lock_guard lock(mutex_);
    taken_ = false;
    holder_ = {};
  }
  // All waiters wake because the condition variable cannot pick the front ticket; the others go
  // back to sleep.
  turn_changed_.notify_all();
}

}  // namespace zb::store::sqlite::detail
