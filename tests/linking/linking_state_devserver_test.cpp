// A whole link through the linking state of both devices against the devserver: the headless
// driver plays each bridge, the real tasks run on threads of their own, and the issuer's
// devices screen polls the link's status every 1500 ms until the server reports it consumed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "headless_linking_driver.hpp"
#include "linking_fixture.hpp"

namespace linking_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

constexpr std::chrono::milliseconds kWithin{20000};
constexpr std::chrono::milliseconds kPollInterval{1500};

bool polled(std::string_view state) {
  return state == "pending" || state == "claimed" || state == "approved" || state == "key_setup";
}

int count_of(const std::vector<std::string>& changes, std::string_view change) {
  return static_cast<int>(std::ranges::count(changes, change));
}

class HeadlessLinkingTest : public LinkingDevserverTest {
 protected:
  // The devices screen: applies what arrives and, every 1500 ms while the link's state is a
  // polled one, asks for its status; false when `done` did not come within `within`.
  bool screen_until(HeadlessDevice& issuer, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWithin;
    while (!queue_.run_until(done, kPollInterval)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (polled(issuer.bridge.state())) issuer.refresh_device_link();
    }
    return true;
  }

  PostQueue queue_;
};

TEST_F(HeadlessLinkingTest, BothDevicesLinkThroughTheirLinkingState) {
  HeadlessDevice issuer(queue_, system_services(server_->origin()), server_->origin());
  issuer.bridge.store_handle = store_;
  issuer.bridge.token = session_.access_token;
  issuer.bridge.key = pickle_key_;
  issuer.bridge.texts[LinkText::device_id] = device_id_.to_string();
  HeadlessDevice target(queue_, target_services(target_), server_->origin());
  target.bridge.store_handle = target_.store;

  issuer.begin_device_link("Ноутбук", "linux");
  ASSERT_TRUE(screen_until(issuer, [&] {
    return !issuer.bridge.text(LinkText::device_link_code).empty();
  }));
  target.connect_existing_account(issuer.bridge.text(LinkText::device_link_code), " Ноутбук ");
  ASSERT_TRUE(screen_until(issuer, [&] {
    return issuer.bridge.state() == "sas_pending" && target.bridge.target_state() == "sas_ready";
  })) << issuer.bridge.state() << " / " << target.bridge.target_state() << ": "
      << target.bridge.text(LinkText::status);
  EXPECT_EQ(issuer.bridge.text(LinkText::device_link_sas),
            target.bridge.text(LinkText::target_link_sas));
  EXPECT_EQ(target.bridge.text(LinkText::status), kCompareWords);

  issuer.approve_device_link();
  target.confirm_existing_account_sas();
  ASSERT_TRUE(screen_until(issuer, [&] {
    return issuer.bridge.state() == "consumed" && target.bridge.target_state() == "consumed";
  })) << issuer.bridge.state() << " / " << target.bridge.target_state() << ": "
      << issuer.bridge.text(LinkText::status) << " / " << target.bridge.text(LinkText::status);
  ASSERT_TRUE(queue_.run_until(
      [&] { return issuer.bridge.text(LinkText::device_trust_state) == "verified"; }, kWithin))
      << issuer.bridge.text(LinkText::device_trust_state);

  // The issuer: its local steps in order, then only the server's states up to "consumed".
  const std::vector<std::string>& states = issuer.bridge.link_states;
  ASSERT_GE(states.size(), 6u);
  EXPECT_THAT(std::vector(states.begin(), states.begin() + 5),
              ElementsAre("creating", "pending", "sas_pending", "approving", "key_setup"));
  const std::set<std::string> server_states{"claimed", "approved", "key_setup", "consumed"};
  for (auto state = states.begin() + 5; state != states.end(); ++state) {
    EXPECT_TRUE(server_states.contains(*state)) << *state;
  }
  EXPECT_EQ(states.back(), "consumed");
  EXPECT_EQ(issuer.bridge.text(LinkText::device_link_code), "");
  EXPECT_FALSE(issuer.state.issued_link());
  EXPECT_EQ(issuer.device_list_loads, 1);
  EXPECT_THAT(issuer.gate.prompts,
              ElementsAre(platform::kAddTrustedDevicePrompt, platform::kApproveTrustedDevicePrompt));

  // The new device is listed among the account's devices, verified.
  const Uuid linked = Uuid::parse(target.bridge.text(LinkText::device_id)).value();
  const auto& rows = issuer.state.account_devices();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(issuer.bridge.count, 2);
  EXPECT_TRUE(rows[0].current);
  EXPECT_EQ(rows[1].device_id, linked);
  EXPECT_EQ(rows[1].name, "Ноутбук");
  EXPECT_EQ(rows[1].state, wire::DeviceState::active);

  // The target: handshake, words, claim, consumed, with the session it stored.
  EXPECT_THAT(target.bridge.changes,
              IsSupersetOf({"target_link_state=handshake", "target_link_state=sas_ready",
                            "target_link_state=claiming", "target_link_state=consumed",
                            "activated=true", "e2ee_ready=true", "online=true"}));
  EXPECT_EQ(target.bridge.text(LinkText::status), kDeviceLinked);
  EXPECT_EQ(target.bridge.text(LinkText::display_name), "Ноутбук") << "the trimmed name";
  EXPECT_THAT(target.actions,
              ElementsAre(LinkAction::reload_selected_conversation, LinkAction::start_sync));
  auto stored = net::load_stored_session(target_.credentials);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(target.bridge.token, stored->access_token);
  EXPECT_THAT(target.gate.prompts, ElementsAre(platform::kConnectThisDevicePrompt));
  EXPECT_EQ(target.bridge.holds, 0);
  EXPECT_EQ(count_of(target.bridge.changes, "busy+"), 2);
  EXPECT_EQ(count_of(target.bridge.changes, "busy-"), 2);
}

}  // namespace
}  // namespace linking_test
