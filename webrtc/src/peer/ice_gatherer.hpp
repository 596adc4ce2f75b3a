#pragma once

// The ICE gatherer of one peer connection: the slot of its one ICE agent behind an
// asynchronous lock. The first operation that needs the agent creates it, under the lock, and
// only while the gatherer is new; a failed creation leaves the slot empty, and later
// operations find "ICEAgent does not exist". Close takes the agent out of the slot, releases
// the lock and only then closes the agent.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_state.hpp"
#include "agent/ice_agent.hpp"
#include "candidate/candidate.hpp"
#include "ice_error.hpp"
#include "zb/base/async/async_lock.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

struct IceParameters {
  std::string ufrag;
  std::string pwd;
};

class IceGatherer {
 public:
  IceGatherer(ice::IceAgentConfig config, ice::CandidateContext context)
      : config_(std::move(config)), context_(context) {}

  // The agent, created first when the gatherer is new and has none; the agent's own error
  // when creating it fails.
  boost::asio::awaitable<Result<std::shared_ptr<ice::IceAgent>>> agent();

  // Installs `handler` for every local candidate (null at the end of gathering), then starts
  // gathering; a second call does nothing.
  boost::asio::awaitable<Status> gather(ice::CandidateHandler handler);

  boost::asio::awaitable<Result<IceParameters>> local_parameters();
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<ice::Candidate>>>> local_candidates();

  // Whether the end of gathering has been reported.
  bool complete() const { return complete_; }
  void mark_complete() { complete_ = true; }

  // Closes the agent, if there is one; the agent's close error.
  boost::asio::awaitable<Status> close();

 private:
  enum class State { New, Gathering, Closed };

  const ice::IceAgentConfig config_;
  const ice::CandidateContext context_;
  AsyncLock lock_;
  std::shared_ptr<ice::IceAgent> agent_;
  State state_ = State::New;
  bool creation_tried_ = false;
  bool complete_ = false;
};

}  // namespace zb::webrtc
