// The devices screen's tasks against the devserver during real links: the device list and the
// link status through every server state, and the cancellation with what it closes.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "backend/linking/account_device_tasks.hpp"
#include "completion_fixture.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"

namespace linking_test {
namespace {

using ::testing::HasSubstr;

class AccountDeviceTasksTest : public CompletionDevserverTest {
 public:
  AccountDeviceInput own() const { return {store_, session_.access_token, device_id_}; }

  DeviceListLoad list() {
    const LinkingServices services = system_services(server_->origin());
    auto outcome = backend::run_worker_task(load_device_list(own(), services));
    if (!outcome) return std::unexpected(std::string("the list task ended by a fault"));
    return std::move(*outcome);
  }
  DeviceLinkStatus status(const Uuid& link_id) {
    const LinkingServices services = system_services(server_->origin());
    auto outcome = backend::run_worker_task(poll_device_link_status(own(), link_id, services));
    if (!outcome) return std::unexpected(std::string("the status task ended by a fault"));
    return std::move(*outcome);
  }
  DeviceLinkCancellation cancel(const Uuid& link_id) {
    const LinkingServices services = system_services(server_->origin());
    auto outcome = backend::run_worker_task(delete_device_link(own(), link_id, services));
    if (!outcome) return std::unexpected(std::string("the cancel task ended by a fault"));
    return std::move(*outcome);
  }

  // The state's wire name, or the failure text.
  std::string state_of(const Uuid& link_id) {
    auto read = status(link_id);
    return read ? std::string(wire::enum_text(read->state)) : "failed: " + read.error();
  }
  // Polls every 20 ms, for at most 10 s, until the link reads `wanted`.
  bool reaches(const Uuid& link_id, std::string_view wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (state_of(link_id) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The listed row of `device`, with the list verified; none when it is not listed.
  std::optional<wire::AccountDevice> listed(const Uuid& device) {
    auto devices = list();
    EXPECT_TRUE(devices) << devices.error();
    if (!devices) return std::nullopt;
    EXPECT_EQ(devices->front().device_id, device_id_);
    for (const wire::AccountDevice& row : *devices) {
      if (row.device_id == device) return row;
    }
    return std::nullopt;
  }

  std::string path(const JoinedLink& link) const {
    return "/v2/device-links/" + link.issued.link_id.to_string();
  }
};

TEST_F(AccountDeviceTasksTest, ALinkReadsEachServerStateInTurnAndTheListFollowsItsTarget) {
  auto link = join(target_, "  Новый   ноутбук ");
  ASSERT_TRUE(link);
  const Uuid link_id = link->issued.link_id;
  const Uuid target = link->pending.identity.device_id;
  EXPECT_EQ(state_of(link_id), "pending");
  EXPECT_FALSE(listed(target));

  // The completion claims at once and then waits for the issuer's half of the key setup.
  auto completion =
      std::async(std::launch::async, [this, pending = std::move(link->pending)]() mutable {
        return complete(target_, std::move(pending));
      });
  std::future<std::string> approval;
  // A test that stops early closes the link, so that neither half waits for its expiry.
  struct CloseOnFailure {
    AccountDeviceTasksTest& test;
    Uuid link_id;
    ~CloseOnFailure() {
      if (test.HasFailure()) (void)test.cancel(link_id);
    }
  } close_on_failure{*this, link_id};

  ASSERT_TRUE(reaches(link_id, "claimed"));
  const auto claimed = listed(target);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->state, wire::DeviceState::incomplete);
  EXPECT_EQ(claimed->name, "Новый ноутбук");
  EXPECT_EQ(claimed->platform, "linux");
  EXPECT_FALSE(claimed->current);

  // The approval's answer, then the key setup's, held long enough to read the state between.
  plan({"POST", path(*link) + "/approve", "delay_ms=800"});
  approval = std::async(std::launch::async,
                        [this, &link] { return approve(*link, std::move(link->handshake)); });
  ASSERT_TRUE(reaches(link_id, "approved"));
  plan({"POST", path(*link) + "/key-setup", "delay_ms=800"});
  ASSERT_TRUE(reaches(link_id, "key_setup"));
  EXPECT_EQ(approval.get(), "");
  auto completed = completion.get();
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(state_of(link_id), "consumed");

  const auto linked = listed(target);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->state, wire::DeviceState::active);
  EXPECT_EQ(linked->name, "Новый ноутбук");
  // A consumed link is no longer the issuer's to cancel.
  auto cancelled = cancel(link_id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kCancelLinkCall.rejected);
}

TEST_F(AccountDeviceTasksTest, ACancelledLinkReadsCancelledClosesItsStepsAndDropsItsTarget) {
  auto link = join(target_);
  ASSERT_TRUE(link);
  const Uuid link_id = link->issued.link_id;
  const Uuid target = link->pending.identity.device_id;
  claim(target_, link->pending);
  ASSERT_TRUE(listed(target));

  auto cancelled = cancel(link_id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(state_of(link_id), "cancelled");
  EXPECT_FALSE(listed(target));
  // A second cancel answers as the first.
  auto again = test::call(
      *server_, {net::HttpMethod::delete_, path(*link), std::nullopt, session_.access_token, {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204u);

  net::WorkerRuntime runtime;
  auto relayed = runtime.run(
      multi_device::send_target_relay_frame(link->pending.code, 9, {0x01}, test::now_ms()));
  ASSERT_FALSE(relayed);
  EXPECT_THAT(relayed.error().to_string(), HasSubstr("409"));
  EXPECT_EQ(approve(*link, std::move(link->handshake)), kApproveLinkCall.rejected);
  EXPECT_THAT(log(), HasSubstr("POST " + path(*link) + "/approve -> 409"));
}

TEST_F(AccountDeviceTasksTest, ACancelledLinkRefusesTheClaimOfItsNewDevice) {
  auto link = join(target_);
  ASSERT_TRUE(link);
  auto cancelled = cancel(link->issued.link_id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  auto claimed = send_claim(target_, link->pending);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().outermost_phrase(), kClaimLinkCall.rejected);
  EXPECT_THAT(claimed.error().to_string(), HasSubstr("409"));
  EXPECT_EQ(state_of(link->issued.link_id), "cancelled");
}

TEST_F(AccountDeviceTasksTest, AnExpiredLinkDropsItsClaimedTarget) {
  auto link = join(target_);
  ASSERT_TRUE(link);
  const Uuid target = link->pending.identity.device_id;
  claim(target_, link->pending);
  ASSERT_TRUE(listed(target));

  auto moved = test::post(*server_, "/test-hooks/clock?advance_ms=121000", "");
  ASSERT_TRUE(moved && moved->status == 200);
  EXPECT_EQ(state_of(link->issued.link_id), "expired");
  EXPECT_FALSE(listed(target));
}

TEST_F(AccountDeviceTasksTest, AFailedRefreshGivesItsOutermostPhraseAlone) {
  ASSERT_TRUE(join(target_));
  ASSERT_TRUE(list());
  plan({"GET", "/v2/account/devices", "status=500&skip_handler=1"});
  auto refused = list();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "account devices rejected");
}

TEST_F(AccountDeviceTasksTest, AnUnknownLinkOrAnotherAccountsIsNotFound) {
  auto link = join(target_);
  ASSERT_TRUE(link);
  const Uuid unknown = Uuid::random(random_);
  EXPECT_EQ(state_of(unknown), "failed: device link status rejected");
  auto cancelled = cancel(unknown);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kCancelLinkCall.rejected);

  auto stranger = test::mint_session(*server_);
  ASSERT_TRUE(stranger) << stranger.error().to_string();
  ASSERT_NE(stranger->account_id, session_.account_id);
  auto refused = test::call(
      *server_, {net::HttpMethod::delete_, path(*link), std::nullopt, stranger->access_token, {}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404u);
  EXPECT_EQ(state_of(link->issued.link_id), "pending");
}

}  // namespace
}  // namespace linking_test
