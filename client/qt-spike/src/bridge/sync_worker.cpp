/*
 * Runs the sync loop on a detached thread and turns its reports into calls queued for ChatBackend.
 * `start_sync_worker` copies what it needs from the environment, gives the loop the receiving end
 * of a stop signal and returns the sending end with a semaphore. The thread builds a run time,
 * runs the loop to its end, drops the run time and then makes sure that some closing report was
 * posted. The semaphore is released last, which is what `stop_and_wait` waits for.
 */
#include "bridge/sync_worker.hpp"

#include <memory>
#include <string>
#include <utility>

#include "backend/logs/backend_log.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/chat_backend.hpp"
#include "zb/net/thread_start.hpp"
#include "zb/sync/upload_pass.hpp"

namespace zb::bridge {
namespace {

// The loop's reports, each a queued call to the object.
class QueuedSyncPosts final : public sync::SyncPosts {
 public:
  explicit QueuedSyncPosts(QtThreadHandle handle) : handle_(std::move(handle)) {}

  // The only report that tells the loop whether its post was queued; the others ignore a refusal.
  bool sync_result(std::string status, bool online) override {
    return queue_result(handle_, [status = std::move(status), online](ChatBackend& object) {
             object.apply_sync_result(status, online);
           }) == QueueResult::queued;
  }
  void sync_offline(std::string status) override {
    // Marks that a closing report was made, so that `loop_ended` does not post a second one.
    ended_ = true;
    queue_result(handle_, [status = std::move(status)](ChatBackend& object) {
      object.apply_sync_offline(status);
    });
  }
  void sync_followup(std::string access_token) override {
    ended_ = true;
    queue_result(handle_, [token = std::move(access_token)](ChatBackend& object) {
      object.apply_sync_followup(token);
    });
  }
  void e2ee_activated() override {
    queue_result(handle_, [](ChatBackend& object) { object.apply_e2ee_activated(); });
  }
  void e2ee_init_failed() override {
    queue_result(handle_, [](ChatBackend& object) { object.apply_e2ee_init_failed(); });
  }
  void trust_unavailable() override {
    queue_result(handle_, [](ChatBackend& object) { object.apply_trust_unavailable(); });
  }

  // After the loop: when it ended without saying so (the E2EE or trust set-up failed), the
  // sync-running flag is cleared all the same, so that a later start runs a new thread.
  void loop_ended() {
    if (ended_) return;
    queue_result(handle_, [](ChatBackend& object) { object.apply_sync_ended(); });
  }

 private:
  QtThreadHandle handle_;
  bool ended_ = false;
};

}  // namespace

bool SyncThread::stop_and_wait(std::chrono::milliseconds limit) {
  // The stop has to come before the wait, or a loop that is idle would use up the whole limit.
  stop.reset();
  // Success consumes the semaphore's single release, so another call after it would wait out its
  // limit and return false.
  return ended->try_acquire_for(limit);
}

SyncThread start_sync_worker(QtThreadHandle handle,
                             std::shared_ptr<net::CredentialStore> credentials,
                             sync::SyncInputs inputs) {
  const BackendEnvironment& environment = backend_environment();
  auto [stop, stopped] = CloseBroadcast();
  inputs.stop = std::move(stopped);
  auto ended = std::make_shared<std::binary_semaphore>(0);
  net::start_detached_thread(
      [handle = std::move(handle), credentials = std::move(credentials), inputs = std::move(inputs),
       origin = environment.server_origin, new_runtime = environment.new_runtime,
       run_sync_loop = environment.tasks.run_sync_loop, wall_clock = environment.wall_clock,
       monotonic_clock = environment.monotonic_clock, notifier = environment.notifier,
       random = environment.random, ended]() mutable {
        // Declared first, so released last: after the run time and the posts are gone.
        struct Release {
          // Refers to the semaphore that the closure's `ended` pointer keeps alive, even when the
          // SyncThread is already gone.
          std::binary_semaphore& ended;
          ~Release() { ended.release(); }
        } release{*ended};
        QueuedSyncPosts posts(std::move(handle));
        auto runtime = new_runtime();
        if (!runtime) {
          posts.sync_offline(std::string(backend::kRuntimeUnavailable));
          // The early return still releases the semaphore, through `release`.
          return;
        }
        sync::PendingUploads uploads;
        const sync::SyncServices services{
            origin, *credentials, *wall_clock, sleeper_on(*monotonic_clock),
            posts,  *notifier,    uploads,     *random};
        // The inputs are passed as a parameter, so the coroutine's frame owns them. `services` and
        // `run_sync_loop` are passed by reference and have to stay alive until `run` returns.
        const auto ran = (*runtime)->run(
            [](sync::SyncInputs owned, const sync::SyncServices& all,
               const TaskEntry<&sync::run_sync_loop>& loop) -> boost::asio::awaitable<Status> {
              co_await loop(std::move(owned), all);
              co_return Status{};
            }(std::move(inputs), services, run_sync_loop));
        // Dropped before the locals it was given: tasks still held by the run time may refer to
        // `posts` or `uploads`.
        runtime->reset();
        if (!ran) {
          backend::log_panic(std::source_location::current(), ran.error().to_string());
          posts.sync_offline(std::string(kSyncFailed));
        }
        // Does nothing after the failure branch above, because `sync_offline` has already set the
        // flag.
        posts.loop_ended();
      });
  return {std::move(stop), std::move(ended)};
}

}  // namespace zb::bridge
