// The positive controls of the sanitizer runs: a fault of ours inside GLib or PulseAudio, the
// libraries whose own leaks and races the suppression files name, is still reported with those
// files in force, with the stack that leads to our code.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

struct Control {
  const char* mode;
  const char* report;     // what the sanitizer's report must say
  const char* our_frame;  // the frame of ours that it must name
};

// Runs the fault program in `mode` with the suppression options the sanitizer run uses.
void expect_reported(const Control& control, const std::map<std::string, std::string>& options) {
  SCOPED_TRACE(control.mode);
  const TempDir folder;
  ChildProcess fault({ZB_SANITIZER_FAULT_PATH, control.mode}, options, folder.path() / "out.txt");
  const auto status = fault.wait_for(60s);
  ASSERT_TRUE(status.has_value()) << "the fault program did not end";
  EXPECT_NE(*status, 0) << fault.output();
  EXPECT_NE(fault.output().find(control.report), std::string::npos) << fault.output();
  EXPECT_NE(fault.output().find(control.our_frame), std::string::npos) << fault.output();
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SanitizerControls, LeaksOfOursInsideGlibAndPulseAudioAreReported) {
  const std::map<std::string, std::string> options = {
      {"ASAN_OPTIONS", "detect_leaks=1"}, {"LSAN_OPTIONS", ZB_LSAN_OPTIONS}};
  for (const Control& control : {
           Control{"pulse-context", "detected memory leaks", "drop_pulse_context"},
           Control{"glib-copy", "detected memory leaks", "drop_glib_copy"},
       }) {
    expect_reported(control, options);
  }
}
#endif

#if defined(__SANITIZE_THREAD__)
TEST(SanitizerControls, ARaceOfOursOnAGlibThreadIsReported) {
  expect_reported({"glib-thread-race", "data race", "count_on_glib_thread"},
                  {{"TSAN_OPTIONS", ZB_TSAN_OPTIONS}});
}
#endif

}  // namespace
}  // namespace zb::test
