// Linking a second device over loopback on a real devserver: the time from both users'
// confirmations (the approval and the completion started at once) to the completion's
// success, with the relay polls each side made meanwhile. The 250 ms polls bound it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "backend/linking/target_link_completion.hpp"
#include "backend/linking/target_link_join.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bench_support.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace {

namespace linking = zb::linking;

// A link of a new account's first device, joined by a new device and waiting for both
// confirmations.
struct JoinedLink {
  // Holds what the two sides need to confirm: the issuer's account and created link go to the
  // approval, the pending link to the completion. The handshake and the pending link are moved out
  // there, so a joined link serves for one measurement.
  zb::e2e::E2eAccount issuer;
  zb::linking::CreatedDeviceLink created;
  zb::linking::PendingTargetLink pending;
};

// The new device's own state, made afresh for each link. The store is only usable once
// join_new_link has opened it in the folder, and the folder is declared first so that it is
// removed last.
struct NewDevice {
  zb::test::TempDir folder;
  zb::store::LocalStore store;
  zb::test::MemoryCredentialStore credentials;
};

// Plays both devices up to the point where they wait for confirmation. It creates the link as the
// issuer, and when the progress callback delivers the code, starts the join on a second thread.
// The new device is passed by reference because its store and credentials are needed again for the
// completion.
zb::Result<JoinedLink> join_new_link(const zb::test::DevserverProcess& server, NewDevice& device,
                                     zb::RandomSource& random) {
  auto issuer = zb::e2e::set_up_account(server, "Issuer", random);
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  auto opened = zb::store::open_local_store(device.folder.path() / "client.sqlite3");
  if (!opened) return std::unexpected(std::move(opened.error()));
  device.store = *opened;
  const linking::LinkingServices issuer_services{server.origin(), zb::SystemClock::instance(),
                                                 zb::steady_sleep, random, *issuer->credentials};
  const linking::LinkingServices target_services{server.origin(), zb::SystemClock::instance(),
                                                 zb::steady_sleep, random, device.credentials};
  // Declared after the services it uses. The destructor of a future from std::async waits for its
  // thread, so on an early return the join ends before the services it refers to are gone.
  std::future<std::optional<linking::TargetLinkJoin>> joined;
  linking::DeviceLinkProgress progress = [&](linking::IssuedDeviceLink link) {
    auto code = zb::multi_device::parse_manual_link_code(link.code.view());
    if (!code) return false;
    // The callback must return while the join runs, so that creating the link can go on. The code
    // is moved into the task because the local one ends with the callback.
    joined = std::async(std::launch::async, [&, code = std::move(*code)] {
      return zb::backend::run_worker_task(
          linking::join_link_as_target({device.store, code, "Bench laptop"}, target_services));
    });
    return true;
  };
  auto created = zb::backend::run_worker_task(
      linking::create_device_link({issuer->store, issuer->access_token, "Issuer", "linux",
                                   issuer->device_id, issuer->state_key},
                                  issuer_services, progress));
  // Two things are checked: the call may have failed, or it may have returned without a link.
  if (!created || !*created) return zb::fail("the link was not created");
  // Calling get on a future that was never given a task is undefined, so this check has to come
  // first. It fails when the callback was not reached or could not parse the code.
  if (!joined.valid()) return zb::fail("the code was never posted");
  auto pending = joined.get();
  if (!pending || !*pending) return zb::fail("the join failed");
  return JoinedLink{std::move(*issuer), std::move(**created), std::move(**pending)};
}

// Counts matches from an offset on. The search resumes one character after each match, so
// overlapping ones count too: "aa" is found twice in "aaa".
std::int64_t occurrences(const std::string& text, std::size_t from, const std::string& part) {
  std::int64_t count = 0;
  for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One server serves all iterations, but each makes a new account, device and link with the clock
// paused. The clock then runs while the approval and the completion work against each other.
void BM_LinkFromConfirmationsToCompletion(benchmark::State& state) {
  auto server = zb::test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  if (!server) return state.SkipWithError(server.error().to_string().c_str());
  zb::SystemRandom random;
  std::int64_t issuer_polls = 0;
  std::int64_t target_polls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    NewDevice device;
    auto link = join_new_link(**server, device, random);
    if (!link) return state.SkipWithError(link.error().to_string().c_str());
    const linking::LinkApprovalInput input{link->issuer.store, link->issuer.access_token,
                                           link->created.link, link->issuer.state_key,
                                           link->issuer.device_id};
    const linking::LinkingServices issuer_services{(*server)->origin(), zb::SystemClock::instance(),
                                                   zb::steady_sleep, random,
                                                   *link->issuer.credentials};
    const linking::LinkingServices target_services{(*server)->origin(), zb::SystemClock::instance(),
                                                   zb::steady_sleep, random, device.credentials};
    // The log holds earlier links too, so its length now marks where this link's entries begin.
    // Only what is added after this point is searched.
    const std::size_t offset = (*server)->log().size();
    // The link's id in the path keeps other requests out of the count. The credentials named at
    // the end of the entry tell the two sides apart: authorization for the issuer,
    // x-link-capability for the new device.
    const std::string relay =
        "GET /v2/device-links/" + link->created.link.link_id.to_string() + "/noise -> 200";
    state.ResumeTiming();

    // The approval needs a thread of its own, because the completion occupies this one and each
    // side waits for the other. The task refers to locals of this iteration, so it must be
    // finished before they go.
    auto approval = std::async(std::launch::async, [&] {
      auto outcome = linking::run_link_approval_worker(input, std::move(link->created.handshake),
                                                       std::nullopt, issuer_services);
      return outcome && *outcome;
    });
    auto completed = zb::backend::run_worker_task(
        linking::complete_link_as_target(device.store, std::move(link->pending), target_services));

    state.PauseTiming();
    // Waits for the approval with the clock already paused, so the measured time ends with the
    // completion. Having both sides finished also means the log is read after the last poll of
    // either.
    const bool approved = approval.get();
    if (!completed || !*completed || !approved) return state.SkipWithError("the link failed");
    const std::string log = (*server)->log();
    issuer_polls += occurrences(log, offset, relay + " credentials=authorization");
    target_polls += occurrences(log, offset, relay + " credentials=x-link-capability");
    state.ResumeTiming();
  }
  // The poll counts are totals over all links, so they are divided here: 40 polls over 5 links are
  // reported as 8.
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["issuer_relay_polls"] = static_cast<double>(issuer_polls) / iterations;
  state.counters["target_relay_polls"] = static_cast<double>(target_polls) / iterations;
  std::printf("relay polls per link: issuer %.1f, new device %.1f\n",
              static_cast<double>(issuer_polls) / iterations,
              static_cast<double>(target_polls) / iterations);
}

}  // namespace

// Wall time is needed because the work is mostly sleeping between polls and runs partly on another
// thread. Five iterations are fixed since each one sets up a whole account.
BENCHMARK(BM_LinkFromConfirmationsToCompletion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

BENCHMARK_MAIN();
