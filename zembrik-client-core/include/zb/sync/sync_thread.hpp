#pragma once

// The thread that the interface starts for sync: a single-threaded run time of its own that
// drives the sync task until the task ends or the thread is stopped.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "zb/sync/sync_startup.hpp"

namespace zb::sync {

class SyncThread {
 public:
  // Starts the thread at once. Everything `services` refers to must outlive this object.
  SyncThread(SyncInputs inputs, SyncServices services);
  // Stops the thread.
  ~SyncThread();
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;

  // Ends the task wherever it stands and waits for the thread. The run time and with it the
  // push listener and every connection are dropped; nothing is posted.
  void stop();
  // True once the task has ended by itself (after its last post).
  bool finished() const { return finished_.load(); }

 private:
  SyncServices services_;
  boost::asio::io_context context_{1};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace zb::sync
