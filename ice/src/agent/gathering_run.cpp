/*
 * Claims, starts and finishes one candidate gathering run for an agent. gather_candidates moves
 * the shared gathering state, installs the cancel and posts run_gathering, which owns its
 * parameters and so does not reach back into the agent. run_gathering spawns tasks for the
 * configured kinds, each holding a share of one wait group, and waits for them before
 * update_gathering_state sends the null end marker and stores Complete. Cancelling closes the stop
 * signal handed to these tasks, and the run then completes without a marker.
 */
#include "agent/gathering_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/async/wait_group.hpp"

namespace zb::ice {

namespace {

namespace asio = boost::asio;

// One kind's task, holding its share of the run until it ends.
asio::awaitable<void> holding(asio::awaitable<void> task,
                              [[maybe_unused]] WaitGroup::Share share) {
  // The share lives in this coroutine's frame, so it is released when the task ends, also when it
  // ends by an exception.
  co_await std::move(task);
}

}  // namespace

asio::awaitable<IceResult<void>> gather_candidates(IceAgent& agent) {
  // Only New passes: an agent still Unspecified gets the same error as one that is gathering or
  // complete.
  if (agent.gathering_state->load() != GatheringState::New) {
    co_return std::unexpected(IceError(IceErrorCode::ErrMultipleGatherAttempted));
  }
  // Tested before the state moves, so a refusal here leaves it at New and a later call can succeed
  // once a handler is installed.
  if (!agent.state->on_candidate_handler.load()) {
    co_return std::unexpected(IceError(IceErrorCode::ErrNoOnCandidateHandler));
  }
  // The run itself could mark the start only once it runs, too late for a second call made
  // before that.
  GatheringState expected = GatheringState::New;
  if (!agent.gathering_state->compare_exchange_strong(expected, GatheringState::Gathering)) {
    co_return std::unexpected(IceError(IceErrorCode::ErrMultipleGatherAttempted));
  }
  // Called before the assignment below replaces it, while the previous run's sender can still be
  // reached from here.
  if (agent.gather_cancel) agent.gather_cancel();
  CloseBroadcast stop;
  // std::function takes only copyable callables; through the shared pointer every copy resets the
  // same sender.
  agent.gather_cancel = [sender = std::make_shared<CloseBroadcast::Sender>(
                             std::move(stop.sender))] { sender->reset(); };

  // Designated initializers must keep the order in which GatheringRunParams declares its fields.
  GatheringRunParams params{
      .candidate_types = agent.candidate_types,
      .urls = agent.urls,
      .network_types = agent.network_types,
      .mdns_name = agent.mdns_name,
      .network = agent.net,
      .interface_filter = agent.interface_filter,
      .ip_filter = agent.ip_filter,
      .ext_ip_mapper = agent.nat_mapper,
      .agent_state = agent.state,
      .gathering_state = agent.gathering_state,
      .candidate_sender = agent.state->candidate_sender,
      .udp_network = agent.udp_network,
      .include_loopback = agent.include_loopback,
      .mdns_mode = agent.mdns_mode,
      .stop = stop.subscriber,
  };
  // Posted, so that the run starts once the caller has gone on: nothing is gathered inside
  // this call.
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [executor, params = std::move(params)]() mutable {
    asio::co_spawn(executor, run_gathering(std::move(params)), asio::detached);
  });
  // Success means only that a run has been posted; what its tasks meet later is not reported here.
  co_return IceResult<void>{};
}

asio::awaitable<void> run_gathering(GatheringRunParams params) {
  co_await update_gathering_state(*params.candidate_sender, *params.gathering_state,
                                  GatheringState::Gathering);
  const auto executor = co_await asio::this_coro::executor;
  // Null when the UDP network has another form. It points into params, which this coroutine's
  // frame keeps until the run ends.
  const auto* range = std::get_if<UdpEphemeral>(&params.udp_network.form);
  WaitGroup tasks;
  // The share is taken here, before the task first runs, so the wait below counts a task that has
  // not begun yet.
  const auto start = [&](asio::awaitable<void> task) {
    asio::co_spawn(executor, holding(std::move(task), tasks.share()), asio::detached);
  };
  for (const CandidateType type : params.candidate_types) {
    switch (type) {
      case CandidateType::Host:
        start(gather_candidates_local(
            {
                .network_types = params.network_types,
                .mdns_name = params.mdns_name,
                .mdns_mode = params.mdns_mode,
                .include_loopback = params.include_loopback,
                .interface_filter = params.interface_filter,
                .ip_filter = params.ip_filter,
                .ext_ip_mapper = params.ext_ip_mapper,
                .network = params.network,
                .state = params.agent_state,
                .udp_network = params.udp_network,
            },
            params.stop));
        break;
      case CandidateType::ServerReflexive:
        // A shared mux has no socket of its own to ask a server about.
        if (!range) break;
        // The upper port goes before the lower one, here and in the mapped call below.
        start(gather_candidates_srflx(params.urls, params.network_types, range->port_max,
                                      range->port_min, params.network, params.agent_state,
                                      params.stop));
        // Runs in addition to the server query above, not in its place.
        if (params.ext_ip_mapper &&
            params.ext_ip_mapper->candidate_type == CandidateType::ServerReflexive) {
          start(gather_candidates_srflx_mapped(params.network_types, params.ext_ip_mapper,
                                               params.network, params.agent_state,
                                               range->port_max, range->port_min, params.stop));
        }
        break;
      case CandidateType::Relay:
        start(gather_candidates_relay(params.urls, params.network, params.agent_state,
                                      params.stop));
        break;
      default:
        break;
    }
  }
  // No task is left to announce a candidate after this point, so the marker comes last.
  co_await tasks.wait();
  // A cancelled run has no end of candidates to announce: its tasks stopped short.
  if (params.stop.is_closed()) {
    params.gathering_state->store(GatheringState::Complete);
    co_return;
  }
  co_await update_gathering_state(*params.candidate_sender, *params.gathering_state,
                                  GatheringState::Complete);
}

asio::awaitable<void> update_gathering_state(LockedSender<CandidateItem>& candidate_sender,
                                             std::atomic<GatheringState>& gathering_state,
                                             GatheringState next) {
  // Moving to Gathering skips this block, as does a repeated Complete, so neither sends a marker.
  if (next == GatheringState::Complete && gathering_state.load() != GatheringState::Complete) {
    // The marker goes out before Complete is stored below, and the lock is held across the send so
    // that the sender stays in place meanwhile.
    const auto guard = co_await candidate_sender.lock.acquire();
    if (auto& sender = candidate_sender.value) (void)co_await sender->send(nullptr);
  }
  gathering_state.exchange(next);
}

}  // namespace zb::ice
