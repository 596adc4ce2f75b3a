/*
 * Runs the operations on a single ICE agent. Gathering, credentials and candidates get the agent
 * from agent(), which lets go of the lock before they use it, so each works through its own shared
 * pointer. After close() has emptied the slot, agent() answers with an error.
 */
#include "peer/ice_gatherer.hpp"

#include <utility>

#include "agent/agent.hpp"
#include "agent/gathering_run.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {

boost::asio::awaitable<Result<std::shared_ptr<ice::IceAgent>>> IceGatherer::agent() {
  const auto guard = co_await lock_.acquire();
  if (!agent_ && state_ == State::New && !creation_tried_) {
    // Set before the wait, so creation is tried once: the first caller gets the agent's own error,
    // later ones IceAgentMissing.
    creation_tried_ = true;
    auto made = co_await ice::create_ice_agent(config_, context_);
    if (!made) co_return std::unexpected(Error(std::move(made.error())));
    agent_ = std::make_shared<ice::IceAgent>(std::move(*made));
  }
  if (!agent_) co_return std::unexpected(negotiation_error(WebrtcFault::IceAgentMissing));
  co_return agent_;
}

boost::asio::awaitable<Status> IceGatherer::gather(ice::CandidateHandler handler) {
  auto agent = co_await this->agent();
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  {
    // Of two calls that overlap, the lock lets one move the state on from New; the other returns
    // success.
    const auto guard = co_await lock_.acquire();
    if (state_ != State::New) co_return Status{};
    state_ = State::Gathering;
  }
  // The handler goes in before gathering starts, so that the first candidate finds it.
  ice::set_on_candidate(**agent, std::move(handler));
  auto started = co_await ice::gather_candidates(**agent);
  if (!started) co_return std::unexpected(Error(std::move(started.error())));
  co_return Status{};
}

boost::asio::awaitable<Result<IceParameters>> IceGatherer::local_parameters() {
  auto agent = co_await this->agent();
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto [ufrag, pwd] = co_await ice::local_credentials(**agent);
  co_return IceParameters{std::move(ufrag), std::move(pwd)};
}

boost::asio::awaitable<Result<std::vector<std::shared_ptr<ice::Candidate>>>>
IceGatherer::local_candidates() {
  auto agent = co_await this->agent();
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return co_await ice::collect_local_candidates(**agent);
}

boost::asio::awaitable<Status> IceGatherer::close() {
  std::shared_ptr<ice::IceAgent> agent;
  {
    const auto guard = co_await lock_.acquire();
    // The move leaves the slot null, so a second close() succeeds with nothing to do.
    agent = std::move(agent_);
    state_ = State::Closed;
  }
  if (!agent) co_return Status{};
  auto closed = co_await ice::close_agent(*agent);
  if (!closed) co_return std::unexpected(Error(std::move(closed.error())));
  co_return Status{};
}

}  // namespace zb::webrtc
