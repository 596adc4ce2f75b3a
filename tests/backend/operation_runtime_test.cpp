/*
 * Runs coroutine tasks through run_worker_task and checks both their outcome and what happens to
 * work still pending when the run time is dropped. Each case gets a Probe whose flags are set by
 * the task, by companions it spawned and by blocking bodies on other threads; the test reads them
 * once the worker has returned. The cases cover suspended tasks, blocking bodies, exceptions and a
 * run time that is refused. A last test calls run_blocking on a plain io_context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/runtime/worker_task.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/net/runtime.hpp"

namespace zb::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::expected<int, std::string>;

// What the tasks and bodies of one case did, read after the run time is gone.
struct Probe {
  // Atomic because blocking bodies and the worker's thread write these flags while other threads
  // may read them.
  std::atomic<bool> task_ran{false};
  std::atomic<bool> keep_running{true};  // as a call's flag: its guard clears it
  std::atomic<bool> guard_ran{false};
  std::atomic<bool> body_returned{false};
  std::atomic<bool> resumed_after_body{false};
};

// The RAII guard of a task, as a call session holds one: clears `keep_running` when dropped.
struct Guard {
  Probe& probe;
  // Runs when the coroutine ends, and also when its suspended frame is destroyed, which is the
  // path the drop takes.
  ~Guard() {
    probe.keep_running = false;
    probe.guard_ran = true;
  }
};

asio::awaitable<Outcome> sleep_and_echo_over_loopback(Probe& probe) {
  probe.task_ran = true;
  co_await steady_sleep(5ms);
  const auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which local_endpoint() then reports to the client.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(executor);
  // The connect can finish before the accept is started: the acceptor is already listening, and
  // the system queues the connection.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  const char sent = 'z';
  co_await asio::async_write(server, asio::buffer(&sent, 1), asio::use_awaitable);
  char received = 0;
  co_await asio::async_read(client, asio::buffer(&received, 1), asio::use_awaitable);
  co_return received == sent ? 1 : 0;
}

asio::awaitable<void> guarded_sleeper(Probe& probe) {
  const Guard guard{probe};
  // Far longer than the test may last, so the guard can run only through destruction of the
  // waiting frame, and the next line must stay unreached.
  co_await steady_sleep(std::chrono::hours(1));
  probe.resumed_after_body = true;
}

// A call's audio thread: the body runs until the task's guard clears the flag.
asio::awaitable<void> guarded_flag_body(Probe& probe) {
  const Guard guard{probe};
  // The body ends only after the guard has cleared the flag. A drop that waited for bodies before
  // destroying the suspended tasks would therefore deadlock here.
  co_await net::run_blocking([&probe] {
    while (probe.keep_running) std::this_thread::sleep_for(1ms);
    probe.body_returned = true;
  });
  probe.resumed_after_body = true;
}

asio::awaitable<void> slow_body(Probe& probe) {
  // The starter returns after about 10 ms, while this body has some 90 ms left. The drop has to
  // wait for it, hence the expected minimum of 80 ms with a margin.
  co_await net::run_blocking([&probe] {
    std::this_thread::sleep_for(100ms);
    probe.body_returned = true;
  });
  probe.resumed_after_body = true;
}

// Starts `companion`, gives it a moment to reach its wait, and returns 2 without awaiting it.
asio::awaitable<Outcome> leave_running(Probe& probe, asio::awaitable<void> (*companion)(Probe&)) {
  probe.task_ran = true;
  const auto executor = co_await asio::this_coro::executor;
  // Detached, so nothing awaits the companion, and it is still suspended when the outer task
  // returns its value.
  asio::co_spawn(executor, companion(probe), asio::detached);
  co_await steady_sleep(10ms);
  co_return 2;
}

asio::awaitable<Outcome> await_body_value(Probe& probe) {
  probe.task_ran = true;
  const int value = co_await net::run_blocking([] { return 7; });
  probe.resumed_after_body = true;
  co_return value;
}

asio::awaitable<Outcome> await_throwing_body(Probe& probe) {
  probe.task_ran = true;
  try {
    // The exception is thrown on the body's thread and must surface at this co_await, where the
    // handler below can catch it.
    co_await net::run_blocking([]() -> int { throw std::runtime_error("body failed"); });
  } catch (const std::runtime_error& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  co_return 0;
}

asio::awaitable<Outcome> escape_with_a_fault(Probe& probe) {
  probe.task_ran = true;
  throw std::logic_error("task invariant broken");
  // Unreachable, yet needed: co_return makes the function a coroutine. Without it the exception
  // would leave the plain call that creates the task, before run_worker_task had anything to run.
  co_return 0;
}

struct Expected {
  // Three states: a value, an error text, or no outcome at all when an exception escaped the task.
  std::optional<Outcome> outcome;
  bool task_ran = true;
  bool guard_ran = false;
  bool body_returned = false;
  bool resumed_after_body = false;
  std::chrono::milliseconds drop_at_least{0};
};

// The table fills Expected by position: {2, true, true} means outcome 2, task ran, guard ran, with
// the rest left at their defaults.
struct Case {
  std::string name;
  std::function<asio::awaitable<Outcome>(Probe&)> task;
  Expected expected;
  bool refuse_runtime = false;
};

// Runs the worker shell on a thread of its own; a run that has not returned after 10 s is a
// deadlock in the drop, and the test binary ends at once rather than hang.
std::optional<Outcome> run_with_watchdog(const Case& c, Probe& probe) {
  // The async policy forces a real thread; a deferred call would not start until get(), and the
  // timed wait would watch nothing.
  auto done = std::async(std::launch::async, [&] { return run_worker_task(c.task(probe)); });
  if (done.wait_for(10s) == std::future_status::timeout) {
    ADD_FAILURE() << c.name << ": dropping the run time did not return";
    // Returning would not help: the destructor of a future from std::async waits for its thread,
    // so the test would hang there.
    std::_Exit(1);
  }
  return done.get();
}

TEST(OperationRuntime, RunsTasksAndDropsThemInOrder) {
  const std::vector<Case> cases = {
      {"a sleep and a loopback socket complete", sleep_and_echo_over_loopback, {1}},
      {"a spawned task still waiting is destroyed and its guard runs",
       [](Probe& p) { return leave_running(p, guarded_sleeper); },
       {2, true, true}},
      {"a body waiting on the flag that a guard clears lets the drop return",
       [](Probe& p) { return leave_running(p, guarded_flag_body); },
       {2, true, true, true}},
      {"a running body delays the drop; its completion after the stop is discarded",
       [](Probe& p) { return leave_running(p, slow_body); },
       {2, true, false, true, false, 80ms}},
      {"a body's value reaches its task", await_body_value, {7, true, false, false, true}},
      {"a body's exception reaches its task",
       await_throwing_body,
       {std::unexpected("body failed")}},
      {"a fault escaping the task gives no outcome at all", escape_with_a_fault, {std::nullopt}},
      {"a refused run time gives the text and the task never runs",
       sleep_and_echo_over_loopback,
       {std::unexpected(std::string(kRuntimeUnavailable)), false},
       true},
  };
  const test::TempDir data;  // the data folder of the fault's log line
  // Set before the first case, so that the log line of the escaping fault lands in the temporary
  // folder, where the end of the test reads it.
  const test::ScopedEnv local_app_data("LOCALAPPDATA", data.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    // The switch lies outside the case, so it is cleared again right after the run and cannot
    // affect later ones.
    testing::refuse_operation_runtimes(c.refuse_runtime);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<Outcome> outcome = run_with_watchdog(c, probe);
    // Covers the drop as well as the task, since run_worker_task returns after both.
    const auto took = std::chrono::steady_clock::now() - started;
    testing::refuse_operation_runtimes(false);
    EXPECT_EQ(outcome, c.expected.outcome);
    EXPECT_EQ(probe.task_ran, c.expected.task_ran);
    EXPECT_EQ(probe.guard_ran, c.expected.guard_ran);
    EXPECT_EQ(probe.body_returned, c.expected.body_returned);
    EXPECT_EQ(probe.resumed_after_body, c.expected.resumed_after_body);
    EXPECT_GE(took, c.expected.drop_at_least);
  }
  const std::string log = test::read_text_file(data.path() / "Zembrik" / "startup.log");
  // The escaped exception gave the caller no outcome, so its text must at least be found in the
  // log.
  EXPECT_NE(log.find("panic: "), std::string::npos);
  EXPECT_NE(log.find("task invariant broken"), std::string::npos);
}

TEST(OperationRuntime, ABlockingBodyNeedsAWorkerRunTime) {
  asio::io_context plain;
  std::string failure;
  // An exception from the awaitable reaches the completion handler as an exception_ptr, and it has
  // to be rethrown there to read its text.
  asio::co_spawn(plain, net::run_blocking([] { return 1; }), [&](std::exception_ptr e, int) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::logic_error& error) {
      failure = error.what();
    }
  });
  // Runs the handler on this thread and returns when no work is left, so failure can be read
  // without locking.
  plain.run();
  EXPECT_EQ(failure, "run_blocking outside a worker run time");
}

}  // namespace
}  // namespace zb::backend
