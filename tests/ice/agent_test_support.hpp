#pragma once

// What the agent tests share: an agent state on a driven run time and its virtual clock,
// candidates on a virtual network, tasks whose end a test can see, and handlers that record
// what reaches them.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_state.hpp"
#include "candidate/candidate.hpp"
#include "candidate_test_support.hpp"
#include "net/packet_conn.hpp"
#include "net/vnet.hpp"
#include "net_test_support.hpp"
#include "stun/stun_message.hpp"
#include "zb/base/random.hpp"

namespace zb::ice::test {

// The socket address of `ip` (IPv4 or IPv6 text) and `port`.
inline SocketAddr socket_address(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// A task started on the run time; `done` once it has ended.
template <class T>
struct Started {
  bool done() const { return result->has_value(); }
  T& value() { return **result; }

  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
};

// A packet connection that keeps what is sent on it instead of sending it, and fails the sends
// while `failing` is set. `on_send` runs at each send, before it is recorded.
class RecordingConn final : public net::PacketConn {
 public:
  struct Sent {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
  };

  boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr) override {
    co_return net::NetResult<void>{};
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return std::unexpected(net::socket_closed());
  }
  boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
      std::span<std::uint8_t>) override {
    co_return std::unexpected(net::socket_closed());
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return std::unexpected(net::socket_closed());
  }
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                              SocketAddr destination) override {
    if (on_send) on_send();
    if (failing) co_return std::unexpected(net::NetError::io(net::IoKind::Other, "no route"));
    sent.push_back({{bytes.begin(), bytes.end()}, destination});
    co_return bytes.size();
  }
  net::NetResult<SocketAddr> local_addr() const override { return SocketAddr{}; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<net::NetResult<void>> close() override {
    co_return net::NetResult<void>{};
  }

  // The messages sent so far, decoded.
  std::vector<stun::Message> messages() const {
    std::vector<stun::Message> decoded;
    for (const auto& one : sent) {
      auto message = stun::decode(one.bytes);
      if (!message) throw std::runtime_error(message.error().to_string());
      decoded.push_back(std::move(*message));
    }
    return decoded;
  }

  std::vector<Sent> sent;
  bool failing = false;
  std::function<void()> on_send;
};

class AgentHarness {
 public:
  AgentHarness() {
    net::Interface eth0{"eth0", {}};
    eth0.addresses.push_back({boost::asio::ip::make_address("10.0.0.1"), 24});
    eth0.addresses.push_back({boost::asio::ip::make_address("fd00::1"), 64});
    host_ = network_->add_host({eth0});
  }

  // A state made as construction makes it: the defaults written, then shared, with the event
  // routines running unless `with_routines` is false (the receivers then stay here).
  std::shared_ptr<IceAgentState> make_state(IceAgentConfig config = {}, bool with_routines = true) {
    auto made = new_agent_state(config, context_);
    made.state->timings = timings_with_defaults(config);
    std::shared_ptr<IceAgentState> state = std::move(made.state);
    if (with_routines) {
      start_event_routines(state, std::move(made.receivers), run_.context().get_executor());
      run_.settle();
    } else {
      receivers_.emplace(std::move(made.receivers));
    }
    return state;
  }

  // Starts `task`; its result shows once the run time has run it to its end.
  template <class T>
  Started<T> start(boost::asio::awaitable<T> task) {
    Started<T> started;
    run_.spawn([result = started.result,
                task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
      result->emplace(co_await std::move(task));
    });
    run_.settle();
    return started;
  }
  Started<bool> start(boost::asio::awaitable<void> task) { return start(as_bool(std::move(task))); }

  // Runs `task` to its end on the run time, failing the test when it waits on anything.
  template <class T>
  T finish(boost::asio::awaitable<T> task) {
    auto started = start(std::move(task));
    if (!started.done()) throw std::runtime_error("the task waits instead of ending");
    return std::move(started.value());
  }
  void finish(boost::asio::awaitable<void> task) { (void)finish<bool>(as_bool(std::move(task))); }

  // A host candidate of this host with a socket on the virtual network, started as
  // registration starts it (its close signal armed).
  std::shared_ptr<Candidate> local_host(const std::string& ip, std::uint16_t port) {
    auto conn = run_.run(host_->bind_udp({boost::asio::ip::make_address(ip), port}));
    if (!conn) throw std::runtime_error("cannot bind " + ip);
    auto params = CandidateFixture::params("udp", ip, port);
    params.conn = *conn;
    auto candidate = value_of(new_host_candidate({params}, context_));
    CloseBroadcast close;
    candidate->close_signal()->sender.emplace(std::move(close.sender));
    return candidate;
  }

  // A started host candidate that sends through `conn`.
  std::shared_ptr<Candidate> local_on(const std::shared_ptr<RecordingConn>& conn,
                                      const std::string& ip, std::uint16_t port,
                                      std::uint32_t priority = 0) {
    auto params = CandidateFixture::params("udp", ip, port);
    params.conn = conn;
    params.priority = priority;
    auto candidate = value_of(new_host_candidate({params}, context_));
    CloseBroadcast close;
    candidate->close_signal()->sender.emplace(std::move(close.sender));
    return candidate;
  }

  // A peer's candidate as the agent learns it: no socket and never started.
  std::shared_ptr<Candidate> remote_host(const std::string& ip, std::uint16_t port,
                                         std::uint32_t priority = 0) {
    auto params = CandidateFixture::params("udp", ip, port);
    params.priority = priority;
    return value_of(new_host_candidate({params}, context_));
  }

  DrivenRunTime& run() { return run_; }
  const std::shared_ptr<net::VirtualHost>& host() const { return host_; }
  const std::shared_ptr<net::VirtualNetwork>& network() const { return network_; }
  VirtualClock& clock() { return run_.clock(); }
  const CandidateContext& context() const { return context_; }
  std::optional<EventReceivers>& receivers() { return receivers_; }

 private:
  static boost::asio::awaitable<bool> as_bool(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  DrivenRunTime run_;
  SeededRandom random_{11};
  CandidateContext context_{&run_.clock(), &random_};
  std::shared_ptr<net::VirtualNetwork> network_ =
      net::VirtualNetwork::create(run_.clock(), random_);
  std::shared_ptr<net::VirtualHost> host_;
  std::optional<EventReceivers> receivers_;
};

// Records what reaches a handler; each call first waits `delay` on the virtual clock, so that
// a test can hold a handler busy.
template <class Item>
struct Recorder {
  std::shared_ptr<std::vector<Item>> seen = std::make_shared<std::vector<Item>>();
  std::shared_ptr<int> running = std::make_shared<int>(0);
  std::chrono::nanoseconds delay{0};
};

inline ConnectionStateHandler recording_state_handler(const Recorder<IceConnectionState>& recorder,
                                                      const MonotonicClock& clock) {
  return [recorder, &clock](IceConnectionState state) -> boost::asio::awaitable<void> {
    ++*recorder.running;
    if (recorder.delay.count() > 0) co_await clock.sleep_for(recorder.delay);
    recorder.seen->push_back(state);
    --*recorder.running;
  };
}

inline CandidateHandler recording_candidate_handler(const Recorder<CandidateItem>& recorder,
                                                    const MonotonicClock& clock) {
  return [recorder, &clock](CandidateItem candidate) -> boost::asio::awaitable<void> {
    ++*recorder.running;
    if (recorder.delay.count() > 0) co_await clock.sleep_for(recorder.delay);
    recorder.seen->push_back(std::move(candidate));
    --*recorder.running;
  };
}

template <class Function>
void install(HandlerSlot<Function>& slot, Function handler) {
  slot.store(std::make_shared<LockedHandler<Function>>(std::move(handler)));
}

}  // namespace zb::ice::test
