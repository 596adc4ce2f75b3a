#pragma once

// This device against the devserver through its linking state, played by the headless driver,
// with its devices screen's status polls, and new devices that join its links the same way.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headless_linking_driver.hpp"
#include "linking_fixture.hpp"

namespace linking_test {

inline constexpr std::chrono::milliseconds kScreenWithin{20000};
// The devices screen polls the link's status this often.
inline constexpr std::chrono::milliseconds kStatusPollInterval{1500};

inline bool polled_link_state(std::string_view state) {
  return state == "pending" || state == "claimed" || state == "approved" || state == "key_setup";
}

class HeadlessLinkingTest : public LinkingDevserverTest {
 protected:
  void SetUp() override {
    LinkingDevserverTest::SetUp();
    if (HasFatalFailure()) return;
    issuer_ = std::make_unique<HeadlessDevice>(queue_, system_services(server_->origin()),
                                               server_->origin());
    issuer_->bridge.store_handle = store_;
    issuer_->bridge.token = session_.access_token;
    issuer_->bridge.key = pickle_key_;
    issuer_->bridge.texts[LinkText::device_id] = device_id_.to_string();
  }
  void TearDown() override {
    targets_.clear();
    issuer_.reset();
  }

  // A new device's linking state over `device`'s store.
  HeadlessDevice& new_target(NewDevice& device) {
    targets_.push_back(
        std::make_unique<HeadlessDevice>(queue_, target_services(device), server_->origin()));
    targets_.back()->bridge.store_handle = device.store;
    return *targets_.back();
  }

  // Applies what arrives and, every 1500 ms while the link's state is a polled one, asks for
  // its status; false when `done` did not come in time.
  bool screen_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kScreenWithin;
    while (!queue_.run_until(done, kStatusPollInterval)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (polled_link_state(issuer_->bridge.state())) issuer_->refresh_device_link();
    }
    return true;
  }

  // The whole link of `target` as both users go through it, up to the issuer's reloaded
  // device list.
  void link(HeadlessDevice& target, std::string_view name = "Ноутбук") {
    HeadlessDevice& issuer = *issuer_;
    issuer.begin_device_link(std::string(name), "linux");
    ASSERT_TRUE(screen_until(
        [&] { return !issuer.bridge.text(LinkText::device_link_code).empty(); }));
    target.connect_existing_account(issuer.bridge.text(LinkText::device_link_code), name);
    ASSERT_TRUE(screen_until([&] {
      return issuer.bridge.state() == "sas_pending" && target.bridge.target_state() == "sas_ready";
    })) << issuer.bridge.state() << " / " << target.bridge.target_state() << ": "
        << target.bridge.text(LinkText::status);
    issuer.approve_device_link();
    target.confirm_existing_account_sas();
    ASSERT_TRUE(screen_until([&] {
      return issuer.bridge.state() == "consumed" && target.bridge.target_state() == "consumed";
    })) << issuer.bridge.state() << " / " << target.bridge.target_state() << ": "
        << issuer.bridge.text(LinkText::status) << " / " << target.bridge.text(LinkText::status);
    ASSERT_TRUE(queue_.run_until(
        [&] { return issuer.bridge.text(LinkText::device_trust_state) == "verified"; },
        kScreenWithin))
        << issuer.bridge.text(LinkText::device_trust_state);
  }

  PostQueue queue_;
  std::unique_ptr<HeadlessDevice> issuer_;
  std::vector<std::unique_ptr<HeadlessDevice>> targets_;
};

}  // namespace linking_test
