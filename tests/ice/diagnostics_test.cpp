/*
 * Checks the logging facade through a recording sink, and through a probe value that counts each
 * time it is turned into text. The fixture attaches the sink before each test and stores level and
 * line, so a test sets a level, logs, and compares both the lines and the probe's count.
 */
#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zb::ice {
namespace {

// Attaches a sink that records every line, and puts the facade back as the program has it.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_diagnostic_sink([this](LogLevel level, std::string_view line) {
      lines_.emplace_back(level, std::string(line));
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so it must be detached before the fixture is destroyed.
    set_diagnostic_sink(nullptr);
    set_max_level(LogLevel::Off);
  }

  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Counts how often it is formatted.
struct Probe {
  // A pointer, since format() sees the probe as const yet has to raise the count.
  int* formatted;
};

}  // namespace
}  // namespace zb::ice

template <>
struct fmt::formatter<zb::ice::Probe> : fmt::formatter<std::string_view> {
  auto format(const zb::ice::Probe& probe, fmt::format_context& context) const {
    ++*probe.formatted;
    return fmt::formatter<std::string_view>::format("probe", context);
  }
};

namespace zb::ice {
namespace {

TEST_F(DiagnosticsTest, OffByDefaultAndNothingIsFormattedAboveTheMaximumLevel) {
  int formatted = 0;
  EXPECT_EQ(max_level(), LogLevel::Off);
  log(LogLevel::Error, "[{}]: {}", "controlling", Probe{&formatted});
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(formatted, 0);

  set_max_level(LogLevel::Info);
  log(LogLevel::Debug, "ping {}", Probe{&formatted});
  log(LogLevel::Trace, "ping {}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  log(LogLevel::Warn, "[{}]: {}", "controlled", Probe{&formatted});
  log(LogLevel::Info, "state {}", 3);
  // Three probes were logged after the level became Info, but only the Warn one passed it.
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines_, (std::vector<std::pair<LogLevel, std::string>>{
                        {LogLevel::Warn, "[controlled]: probe"}, {LogLevel::Info, "state 3"}}));
  EXPECT_EQ(level_name(LogLevel::Warn), "warn");
}

TEST_F(DiagnosticsTest, DroppedDatagramsAreCountedWhateverTheLevel) {
  // The fixture does not reset this counter, so only the difference is compared.
  const auto before = dropped_datagrams();
  count_dropped_datagram();
  count_dropped_datagram();
  EXPECT_EQ(dropped_datagrams(), before + 2);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace zb::ice
