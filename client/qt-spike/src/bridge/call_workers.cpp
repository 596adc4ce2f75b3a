/*
 * Runs the network and media side of calls on worker threads. Dialing and answering each pack
 * their task, inputs, clock and random source into a session closure; run_session gives it a fresh
 * engine, and start_call_worker turns the way it ended into a CallOutcome for the interface. A
 * call control skips that path and posts nothing back. The environment is read on the starting
 * thread, and the clock and random source taken from it must outlive the worker.
 */
#include "bridge/call_workers.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "backend/calls/call_errors.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/worker.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {
namespace {

namespace asio = boost::asio;

// A fault inside the session is reported as this failure.
constexpr std::string_view kSessionAborted = "Медиасессия аварийно остановлена";

// A call's outcome, or the text of the failure that ended it.
using CallRun = std::expected<CallOutcome, std::string>;

CallOutcome ended_outcome() {
  return {"Защищённый аудиоканал закрыт", "Звонок завершён", "ended"};
}

CallOutcome missed_outcome() {
  return {"Собеседник не ответил или недоступен", "Не удалось дозвониться", "missed"};
}

// Runs `session` against an engine made for this call alone, dropped once the call has ended.
template <class Session>
asio::awaitable<CallRun> run_session(Session session, CallEngineFactory make_engine) {
  // An asio awaitable starts suspended, so the engine is made when the worker runs this coroutine
  // and not when the worker is being set up.
  const std::unique_ptr<backend::CallEngine> engine = make_engine();
  // `session` is a parameter and therefore lives in this coroutine's frame, which keeps its
  // captures alive for the whole await.
  const backend::CallTaskResult result = co_await session(*engine);
  // The result is already held by value, so the engine drops its session after a failed call as
  // well as after a completed one.
  engine->drop_call_session();
  if (!result) co_return std::unexpected(result.error());
  // The empty outcome only marks success: start_call_worker ignores its fields and asks `success`
  // for the texts and the phase.
  co_return CallOutcome{};
}

void start_call_worker(QtThreadHandle handle, asio::awaitable<CallRun> call,
                       std::function<CallOutcome()> success, CallOutcomeApply apply) {
  start_worker(
      std::move(handle), std::move(call),
      [success = std::move(success), apply](ChatBackend& object, CallRun run) {
        // `success` is called only here, after the run has ended, so it can read flags that the
        // session set along the way. Both handlers hold their own copy of `apply`.
        apply(object, run ? success() : failed_call_outcome(run.error()));
      },
      [apply](ChatBackend& object) { apply(object, failed_call_outcome(kSessionAborted)); });
}

}  // namespace

CallOutcome failed_call_outcome(std::string_view error) {
  backend::HumanizedCallError humanized = backend::humanize_call_error(error);
  return {std::move(humanized.message), "Ошибка звонка: " + std::string(error),
          std::move(humanized.error_class)};
}

void start_dialing_worker(QtThreadHandle handle, backend::CallTaskInputs inputs,
                          wire::CallOfferContent offer, backend::SharedCallFlags flags,
                          Uuid conversation_id, CallOutcomeApply apply) {
  // The closure below copies the task entry and the two pointers, so the running call holds no
  // reference to the environment object itself.
  const BackendEnvironment& environment = backend_environment();
  auto session = [task = environment.tasks.start_call_session, inputs = std::move(inputs),
                  offer = std::move(offer), flags, conversation_id,
                  clock = environment.wall_clock,
                  random = environment.random](backend::CallEngine& engine) mutable {
    // The inputs and the offer are moved out of the captures, so this closure can serve one run
    // only.
    return task(std::move(inputs), std::move(offer), flags, conversation_id, engine, *clock,
                *random);
  };
  // The worker's own reference to `call_connected`, read once the session has ended.
  auto outcome = [flags] { return flags->call_connected ? ended_outcome() : missed_outcome(); };
  start_call_worker(std::move(handle), run_session(std::move(session), environment.call_engine),
                    std::move(outcome), std::move(apply));
}

void start_answering_worker(QtThreadHandle handle, backend::CallTaskInputs inputs,
                            wire::CallOfferContent offer, backend::SharedCallFlags flags,
                            CallOutcomeApply apply) {
  const BackendEnvironment& environment = backend_environment();
  auto session = [task = environment.tasks.answer_call_session, inputs = std::move(inputs),
                  offer = std::move(offer), flags = std::move(flags),
                  clock = environment.wall_clock,
                  random = environment.random](backend::CallEngine& engine) mutable {
    return task(std::move(inputs), std::move(offer), flags, engine, *clock, *random);
  };
  // ended_outcome is passed without a look at `flags`, so an answered call is never shown as
  // "missed".
  start_call_worker(std::move(handle),
                    run_session(std::move(session), environment.call_engine), ended_outcome,
                    std::move(apply));
}

void start_call_control_worker(backend::CallTaskInputs inputs, wire::CallOfferContent offer,
                               wire::CallControlAction action) {
  const BackendEnvironment& environment = backend_environment();
  // The task borrows the offer: this coroutine frame holds it while the task runs.
  auto send = [](TaskEntry<&backend::send_call_control> task, backend::CallTaskInputs inputs,
                 wire::CallOfferContent offer, wire::CallControlAction action,
                 const Clock* clock, RandomSource* random) -> asio::awaitable<CallRun> {
    auto sent = co_await task(std::move(inputs), offer, action, *clock, *random);
    if (!sent) co_return std::unexpected(sent.error());
    co_return CallOutcome{};
  };
  // Everything `send` needs goes in as parameters, which the coroutine frame keeps; a capture
  // would die with the local lambda while the thread still runs. The thread holds no handle to the
  // ChatBackend, so it may outlast it.
  net::start_detached_thread(
      [task = send(environment.tasks.send_call_control, std::move(inputs), std::move(offer),
                   action, environment.wall_clock, environment.random),
       new_runtime = environment.new_runtime]() mutable {
        // A control that did not go out is dropped: the local state has moved on already.
        (void)backend::run_worker_task(std::move(task), new_runtime);
      });
}

}  // namespace zb::bridge
