#pragma once

// The order in which this process's connections to one database file take its write lock.
// SQLite lets a writer that finds the lock taken sleep and try again, ever longer apart, so a
// waiter can be passed over by threads that keep writing until its busy time-out runs out.
// An immediate transaction first takes its turn here: waiters are served in the order they
// came and woken as soon as the turn before them ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zb::store::sqlite::detail {

class WriteGate {
 public:
  // The gate of the database file named `path` (as SQLite names an open main database),
  // shared by every connection of this process to it; nothing for a database without a file.
  static std::shared_ptr<WriteGate> of(const std::string& path);

  enum class Entry { entered, already_inside, timed_out };

  // Waits up to `patience` for the calling thread's turn. A thread that already holds the
  // turn is told so and holds it as before: its second writer then meets SQLite's own lock,
  // as it would without the gate.
  Entry enter(std::chrono::milliseconds patience);
  // Ends the turn that `enter` gave; the next waiter in line takes it.
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool taken_ = false;
  std::thread::id holder_;
};

}  // namespace zb::store::sqlite::detail
