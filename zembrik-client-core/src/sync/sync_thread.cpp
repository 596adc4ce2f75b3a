#include "zb/sync/sync_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "zb/net/log.hpp"

namespace zb::sync {

// The task is spawned before the thread runs the context, so that a stop that comes first
// still ends the run at once.
SyncThread::SyncThread(SyncInputs inputs, SyncServices services) : services_(std::move(services)) {
  boost::asio::co_spawn(context_, run_sync_loop(std::move(inputs), services_),
                        [this](std::exception_ptr failure) {
                          if (failure) net::log_line("sync: the sync task ended by an exception");
                          finished_.store(true);
                          context_.stop();
                        });
  thread_ = std::thread([this] { context_.run(); });
}

SyncThread::~SyncThread() { stop(); }

void SyncThread::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zb::sync
