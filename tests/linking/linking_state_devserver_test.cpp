// A whole link through the linking state of both devices against the devserver: the headless
// driver plays each bridge, the real tasks run on threads of their own, and the issuer's
// devices screen polls the link's status every 1500 ms until the server reports it consumed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "headless_linking_fixture.hpp"

namespace linking_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

int count_of(const std::vector<std::string>& changes, std::string_view change) {
  return static_cast<int>(std::ranges::count(changes, change));
}

TEST_F(HeadlessLinkingTest, BothDevicesLinkThroughTheirLinkingState) {
  HeadlessDevice& issuer = *issuer_;
  HeadlessDevice& target = new_target(target_);
  ASSERT_NO_FATAL_FAILURE(link(target, " Ноутбук "));
  EXPECT_EQ(issuer.bridge.text(LinkText::device_link_sas),
            target.bridge.text(LinkText::target_link_sas));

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
