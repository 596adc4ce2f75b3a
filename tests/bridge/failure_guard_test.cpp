// A fault that escapes an entry point or a posted closure is logged twice, the second time
// naming the entry point, and ends the process. Each case dies in a child process.

#include "bridge/failure_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/post_guard.hpp"
#include "support/temp_dir.hpp"

namespace zb::bridge {
namespace {

using ::testing::ContainsRegex;

class FailureGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    install_backend_environment(
        test::test_environment(std::make_shared<test::MemoryCredentialStore>()));
  }

  std::string log() const { return test::startup_log(data_.path()); }

  test::TempDir data_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", data_.path().string()};
};

// The fault's own text, then the abort naming the label, each as a "panic: " record.
std::string both_records(const std::string& fault, const std::string& label) {
  return "panic: [^\n]*\n" + fault + "\n.*panic: [^\n]*\n" + label + " failed; the process aborts";
}

TEST_F(FailureGuardTest, AFaultInAnEntryPointIsLoggedTwiceAndAborts) {
  EXPECT_EXIT(run_guarded(ZB_BACKEND_ENTRY("send_message"),
                          [] { throw std::runtime_error("row index invariant broken"); }),
              ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(log(),
              ContainsRegex(both_records("row index invariant broken",
                                         "zembrik::backend::ffi::ChatBackend::send_message")));
}

TEST_F(FailureGuardTest, AFaultInAPostedClosureEndsTheProcess) {
  EXPECT_EXIT(
      {
        ChatBackend backend;
        queue_result(backend.qt_thread(),
                     [](ChatBackend&) { throw std::logic_error("bad result"); });
        test::spin_until([] { return false; }, std::chrono::seconds(5));
        std::_Exit(0);  // not reached: the closure ends the process
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(log(), ContainsRegex(both_records("bad result", std::string(kQueuedCallLabel))));
}

TEST_F(FailureGuardTest, TerminateLogsTheFaultInFlight) {
  EXPECT_EXIT(
      {
        install_terminate_hook();
        try {
          throw std::runtime_error("nobody caught this");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_THAT(log(), ContainsRegex("panic: [^\n]*\nnobody caught this"));
}

}  // namespace
}  // namespace zb::bridge
