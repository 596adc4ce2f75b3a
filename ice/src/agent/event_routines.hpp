#pragma once

// The two routines that take the agent's events off their channels and hand them to the
// installed handlers, one call at a time: each call is awaited, under the handler's own lock,
// before the next event is taken. An event whose slot holds no handler is lost.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/agent_state.hpp"

namespace zb::ice {

// For each pair-change signal: the selected-pair handler with the pair selected at that moment
// (not necessarily the one whose selection sent the signal); nothing without a handler or a
// selected pair. Ends when the channel closes.
boost::asio::awaitable<void> selected_pair_routine(std::shared_ptr<IceAgentState> state,
                                                   ChannelReceiver<Signal> pair_changes);

// States to the connection-state handler and candidate items to the candidate handler, each
// channel in its own order. When one channel closes, the other is drained; then it ends.
boost::asio::awaitable<void> state_and_candidate_routine(std::shared_ptr<IceAgentState> state,
                                                         ChannelReceiver<IceConnectionState> states,
                                                         ChannelReceiver<CandidateItem> candidates);

}  // namespace zb::ice
