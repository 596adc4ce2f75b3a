// Worker threads: their stack, the run time they build, the one result they post, and a fault
// inside one, which ends that worker alone.

#include "bridge/worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/runtime/worker_task.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {
namespace {

using Outcome = std::expected<std::size_t, std::string>;
using ::testing::HasSubstr;

std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

boost::asio::awaitable<Outcome> report_stack() {
  co_return own_stack_bytes();
}

boost::asio::awaitable<Outcome> fail_with_a_fault(std::atomic<bool>& reached) {
  reached = true;
  throw std::runtime_error("worker invariant broken");
  co_return 0;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = test::test_environment(std::make_shared<test::MemoryCredentialStore>());
    install_backend_environment(environment_);
    backend_ = std::make_unique<ChatBackend>();
  }

  // Starts `task` on a worker and waits for its result to be applied.
  std::optional<Outcome> applied_result(boost::asio::awaitable<Outcome> task) {
    std::optional<Outcome> applied;
    start_worker(backend_->qt_thread(), std::move(task),
                 [&applied](ChatBackend&, Outcome outcome) { applied = std::move(outcome); });
    test::spin_until([&] { return applied.has_value(); });
    return applied;
  }

  BackendEnvironment environment_;
  std::unique_ptr<ChatBackend> backend_;
};

// Exact in a process of its own, as ctest runs every case: where earlier threads have ended,
// the C library may hand a new thread the larger stack of one of them from its cache.
TEST_F(WorkerTest, AWorkerStackFollowsTheSetting) {
  // The default run of this test has no setting; a second run sets ZB_THREAD_STACK_BYTES.
  const char* setting = std::getenv("ZB_THREAD_STACK_BYTES");
  const std::size_t expected = setting ? std::stoull(setting) : 2 * 1024 * 1024;
  EXPECT_EQ(net::thread_stack_bytes(), expected);
  const auto result = applied_result(report_stack());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Outcome(expected));
}

TEST(ThreadStackSetting, MalformedValuesCountAsUnset) {
  constexpr std::size_t kDefault = 2 * 1024 * 1024;
  const std::size_t minimum = PTHREAD_STACK_MIN;
  struct Case {
    std::optional<std::string_view> setting;
    std::size_t bytes;
  };
  for (const Case& c :
       {Case{std::nullopt, kDefault}, Case{"", kDefault}, Case{"8388608", 8388608},
        Case{"1", minimum}, Case{"0", kDefault}, Case{"-5", kDefault}, Case{"4 MiB", kDefault},
        Case{" 4096", kDefault}, Case{"99999999999999999999999", kDefault}}) {
    EXPECT_EQ(net::thread_stack_bytes_for(c.setting), c.bytes) << c.setting.value_or("(unset)");
  }
}

TEST_F(WorkerTest, ARefusedRunTimeAppliesItsTextAndTheTaskNeverRuns) {
  environment_.new_runtime =
      []() -> std::expected<std::unique_ptr<net::WorkerRuntime>, std::string_view> {
    return std::unexpected(backend::kRuntimeUnavailable);
  };
  install_backend_environment(environment_);
  std::atomic<bool> reached{false};
  const auto result = applied_result(fail_with_a_fault(reached));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Outcome(std::unexpected(std::string(backend::kRuntimeUnavailable))));
  EXPECT_FALSE(reached.load());
}

TEST_F(WorkerTest, AFaultInAWorkerIsLoggedAndPostsNothing) {
  const test::TempDir data;
  const test::ScopedEnv local_app_data("LOCALAPPDATA", data.path().string());
  std::atomic<bool> reached{false};
  std::atomic<bool> applied{false};
  start_worker(backend_->qt_thread(), fail_with_a_fault(reached),
               [&applied](ChatBackend&, Outcome) { applied = true; });
  ASSERT_TRUE(test::spin_until([&] {
    return test::startup_log(data.path()).find("worker invariant broken") != std::string::npos;
  }));
  test::spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(reached.load());
  EXPECT_FALSE(applied.load());
  EXPECT_THAT(test::startup_log(data.path()), HasSubstr("panic: "));
  // The process and the object go on: a later worker posts as usual.
  EXPECT_TRUE(applied_result(report_stack()).has_value());
}

TEST_F(WorkerTest, AResultAfterTheObjectIsGoneIsDroppedSilently) {
  std::atomic<bool> applied{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto waits = [](std::atomic<bool>& go,
                  std::atomic<bool>& done) -> boost::asio::awaitable<Outcome> {
    while (!go.load()) std::this_thread::yield();
    done = true;
    co_return 1;
  };
  start_worker(backend_->qt_thread(), waits(release, finished),
               [&applied](ChatBackend&, Outcome) { applied = true; });
  backend_.reset();
  release = true;
  ASSERT_TRUE(test::spin_until([&] { return finished.load(); }));
  test::spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(applied.load());
}

}  // namespace
}  // namespace zb::bridge
