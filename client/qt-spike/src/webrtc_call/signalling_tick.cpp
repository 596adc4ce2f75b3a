/*
 * Decides what one tick asks of the loop and does no I/O itself. The deadlines and instants live
 * in the TickState passed in, so the loop must hand the same one to each tick. A limit that has
 * run out returns a fresh result holding the failure alone, dropping a "ready" already chosen.
 */
#include "webrtc_call/signalling_tick.hpp"

namespace zb::call {
namespace {

TickActions ending(std::string_view failure) {
  TickActions actions;
  actions.failure = failure;
  return actions;
}

bool reached(std::int64_t since, std::int64_t now, std::chrono::nanoseconds limit) {
  return now - since >= limit.count();
}

}  // namespace

TickState TickState::starting(std::int64_t loop_start, bool local_muted) {
  return TickState{.last_sent_muted = local_muted,
                   .ever_connected = false,
                   .lost_since = std::nullopt,
                   .next_ready_at = loop_start + kReadyRepeat.count(),
                   .next_ping_at = loop_start + kPingPeriod.count(),
                   .last_server_traffic = loop_start};
}

TickActions signalling_tick(TickState& state, const TickView& view, std::int64_t now) {
  TickActions actions;
  if (view.peer_connected) {
    state.ever_connected = true;
    state.lost_since.reset();
  } else if (state.ever_connected) {
    // Set only by the first tick that finds the connection down, so later ticks measure from
    // there. Lost at 20 s and still down at 35 s, the call ends; a reconnect in between starts the
    // count afresh.
    if (!state.lost_since) state.lost_since = now;
    if (reached(*state.lost_since, now, kConnectionLossLimit)) {
      return ending(kConnectionLost);
    }
  } else if (reached(view.session_started_at, now, kSetupLimit)) {
    return ending(kSetupTimedOut);
  }

  if (view.answerer && !view.remote_description_set && now >= state.next_ready_at) {
    actions.offer_ready = true;
    // Counted from this tick, not from the missed deadline, so a late tick causes no burst of
    // repeats.
    state.next_ready_at = now + kReadyRepeat.count();
  }
  if (reached(state.last_server_traffic, now, kServerSilenceLimit)) {
    return ending(kServerSilent);
  }
  actions.ping = now >= state.next_ping_at;
  if (view.local_muted != state.last_sent_muted) {
    state.last_sent_muted = view.local_muted;
    actions.announce_muted = view.local_muted;
  }
  return actions;
}

}  // namespace zb::call
