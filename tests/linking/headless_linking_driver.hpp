#pragma once

// Plays the bridge for the linking state of one device, headless: every order's task runs on a
// thread of its own through backend::run_worker_task, and its outcome is posted, in the order
// the outcomes arrive, to the one queue that the test thread drains and applies. A device-list
// reload that a result asks for is started as the bridge would start it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backend/linking/link_approval_worker.hpp"
#include "backend/linking/linking_state.hpp"
#include "backend/runtime/worker_task.hpp"
#include "linking_state_fixture.hpp"

namespace linking_test {

// The test thread's queue of posted results.
class PostQueue {
 public:
  void post(std::move_only_function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(call));
    }
    arrived_.notify_one();
  }

  // Applies posted results in order until `done` holds; false when `within` ran out first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (!run_one_before(deadline)) return done();
    }
    return true;
  }

 private:
  bool run_one_before(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
    auto call = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    call();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::move_only_function<void()>> posted_;
};

class HeadlessDevice {
 public:
  // The queue outlives the device; its gate allows every prompt.
  HeadlessDevice(PostQueue& queue, LinkingServices services, std::string origin)
      : queue_(queue), services_(std::move(services)) {
    bridge.origin = std::move(origin);
  }
  HeadlessDevice(const HeadlessDevice&) = delete;
  ~HeadlessDevice() {
    state.stop_watch();
    for (std::thread& worker : workers_) worker.join();
  }

  void begin_device_link(std::string name, std::string platform) {
    auto order = consented(state, gate, ConsentFor::add_device,
                           [&](const auto& ticket, const auto& consent) {
                             return state.begin_device_link(ticket, consent, std::move(name),
                                                            std::move(platform));
                           });
    if (!order) return;
    const CreationTicket ticket = order->ticket;
    DeviceLinkProgress progress = [this, ticket](IssuedDeviceLink link) {
      queue_.post([this, ticket, link = std::move(link)]() mutable {
        state.apply_device_link_progress(ticket, std::move(link));
      });
      return true;
    };
    start(std::move(*order).task(services_, std::move(progress)),
          [this, ticket](auto outcome) {
            state.apply_begin_device_link_result(ticket, std::move(outcome));
          });
  }

  void approve_device_link() {
    auto order = consented(state, gate, ConsentFor::approve_device,
                           [&](const auto& ticket, const auto& consent) {
                             return state.approve_device_link(ticket, consent);
                           });
    if (!order) return;
    workers_.emplace_back([this, order = std::move(*order)]() mutable {
      auto outcome = run_link_approval_worker(std::move(order.input), std::move(order.handshake),
                                              std::move(order.retry), services_);
      post_outcome(std::move(outcome), [this, ticket = order.ticket](auto result) {
        state.apply_approve_device_link_result(ticket, std::move(result));
      });
    });
  }

  void refresh_device_link() {
    auto order = state.refresh_device_link();
    if (!order) return;
    const StatusTicket ticket = order->ticket;
    start(std::move(*order).task(services_), [this, ticket](auto outcome) {
      perform(state.apply_refresh_device_link_result(ticket, std::move(outcome)));
    });
  }

  void connect_existing_account(std::string_view code, std::string_view name) {
    auto order = state.connect_existing_account(code, name);
    if (!order) return;
    const JoinTicket ticket = order->ticket;
    start(std::move(*order).task(services_), [this, ticket](auto outcome) {
      auto watch = state.apply_connect_existing_account_result(ticket, std::move(outcome));
      if (!watch) return;
      start(std::move(*watch).task(services_), [this, ticket](auto end) {
        if (end) state.apply_target_link_watch_result(ticket, end->end);
      });
    });
  }

  void cancel_existing_account_link() {
    auto order = state.cancel_existing_account_link();
    if (!order) return;
    start(std::move(*order).task(), [this](auto outcome) { cancels.push_back(std::move(outcome)); });
  }

  void confirm_existing_account_sas() {
    auto order = consented(state, gate, ConsentFor::connect_this_device,
                           [&](const auto& ticket, const auto& consent) {
                             return state.confirm_existing_account_sas(ticket, consent);
                           });
    if (!order) return;
    start(std::move(*order).task(services_), [this](auto outcome) {
      perform(state.apply_confirm_existing_account_sas_result(std::move(outcome)));
    });
  }

  void refresh_account_devices() {
    ++device_list_loads;
    auto order = state.refresh_account_devices();
    if (!order) return;
    start(std::move(*order).task(services_), [this](auto outcome) {
      state.apply_refresh_account_devices_result(std::move(outcome));
    });
  }

  void deactivate_account_device(std::string_view device_id) {
    auto order = consented(state, gate, ConsentFor::deactivate_device,
                           [&](const auto& ticket, const auto& consent) {
                             return state.deactivate_account_device(ticket, consent, device_id);
                           });
    if (!order) return;
    start(std::move(*order).task(services_), [this](auto outcome) {
      state.apply_deactivate_account_device_result(std::move(outcome));
    });
  }

  BridgeDouble bridge;
  ScriptedGate gate;
  LinkingState state{bridge};
  // The actions other than the device-list reload, in the order the results gave them.
  LinkActions actions;
  int device_list_loads = 0;
  // The outcomes of the server cancels that going back sent, as they arrived.
  std::vector<std::optional<DeviceLinkCancellation>> cancels;

 private:
  template <class Outcome, class Apply>
  void start(boost::asio::awaitable<Outcome> task, Apply apply) {
    workers_.emplace_back([this, task = std::move(task), apply = std::move(apply)]() mutable {
      post_outcome(backend::run_worker_task(std::move(task)), std::move(apply));
    });
  }

  // Held on the heap, as the bridge's worker holds it.
  template <class Outcome, class Apply>
  void post_outcome(std::optional<Outcome> outcome, Apply apply) {
    queue_.post([apply = std::move(apply),
                 owned = std::make_unique<std::optional<Outcome>>(std::move(outcome))]() mutable {
      apply(std::move(*owned));
    });
  }

  void perform(const LinkActions& requested) {
    for (const LinkAction action : requested) {
      if (action == LinkAction::reload_device_list) refresh_account_devices();
      else actions.push_back(action);
    }
  }

  PostQueue& queue_;
  LinkingServices services_;  // the tasks hold references to it
  std::vector<std::thread> workers_;
};

}  // namespace linking_test
