#pragma once

// The shared set-up of the call suites: one devserver, with or without a coturn beside it, two
// activated accounts with their direct chat, and the log every device of the process writes
// to, made once per suite.

#include <gtest/gtest.h>

#include "backend/logs/backend_log.hpp"
#include "e2e/call_e2e_support.hpp"
#include "zb/net/log.hpp"

namespace zb::e2e {

// `Base` is the suite's test base (a plain or a parameterised test); `kTurn` starts a coturn;
// `kCuttable` sends the calls through a link the test can cut.
template <typename Base, bool kTurn, bool kCuttable = false>
class CallSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    log_ = new call::testing::LogFolder;
    net::set_log_sink(backend::backend_log_sink());
    auto started = CallAccounts::start(kTurn, kCuttable);
    ASSERT_TRUE(started) << started.error().to_string();
    accounts_ = started->release();
  }
  static void TearDownTestSuite() {
    delete accounts_;
    accounts_ = nullptr;
    net::set_log_sink({});
    delete log_;
    log_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(accounts_, nullptr); }

  static inline call::testing::LogFolder* log_ = nullptr;
  static inline CallAccounts* accounts_ = nullptr;
};

}  // namespace zb::e2e
