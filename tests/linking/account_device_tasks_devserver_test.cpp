// The devices screen's tasks against the devserver during real links: the device list and the
// link status through every server state, and the cancellation with what it closes; and the new
// device's side of a link's end: its cancel with the code alone, and the watch of its words.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/target_link_watch.hpp"
#include "completion_fixture.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"

namespace linking_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

  DeviceLinkCancellation cancel_as_target(const multi_device::ManualLinkCode& code) {
    auto outcome = backend::run_worker_task(cancel_link_as_target(code));
    if (!outcome) return std::unexpected(std::string("the target's cancel ended by a fault"));
    return std::move(*outcome);
  }
  // Moves the server's clock past every link's lifetime.
  void outlive_links() {
    auto moved = test::post(*server_, "/test-hooks/clock?advance_ms=121000", "");
    EXPECT_TRUE(moved && moved->status == 200);
  }
  // The watch of `link`'s words until it ends or `stop` is requested.
  TargetLinkEnd watch(const JoinedLink& link, std::stop_source stop = {}) {
    const LinkingServices services = system_services(server_->origin());
    auto outcome = backend::run_worker_task(watch_target_link(
        {link.pending.code,
         static_cast<std::int64_t>(link.pending.handshake.transcript.expires_at_ms),
         stop.get_token()},
        services));
    EXPECT_TRUE(outcome && outcome->failure.empty());
    return outcome ? outcome->end : TargetLinkEnd::stopped;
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
  // The approval reads the cancel in the link's status and posts nothing.
  EXPECT_EQ(approve(*link, std::move(link->handshake)), kLinkCancelledBeforeApproval);
  EXPECT_THAT(log(), Not(HasSubstr("POST " + path(*link) + "/approve")));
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

TEST_F(AccountDeviceTasksTest, TheNewDeviceCancelsItsLinkWithTheCodeAlone) {
  auto link = join(target_);
  ASSERT_TRUE(link);
  const std::string wrong = std::string(43, 'A');
  auto refused = test::call(*server_, {net::HttpMethod::delete_, path(*link), std::nullopt,
                                       std::nullopt, {{"x-link-capability", wrong}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(state_of(link->issued.link_id), "pending") << "another code cancels nothing";

  auto cancelled = cancel_as_target(link->pending.code);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(state_of(link->issued.link_id), "cancelled");
  EXPECT_THAT(log(), HasSubstr("DELETE " + path(*link) + " -> 204 credentials=x-link-capability"));
  // A second cancel answers as the first; the claim is refused from then on.
  auto again = cancel_as_target(link->pending.code);
  EXPECT_TRUE(again) << again.error();
  auto claimed = send_claim(target_, link->pending);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().outermost_phrase(), kClaimLinkCall.rejected);

  multi_device::ManualLinkCode unknown = link->pending.code;
  unknown.link_id = Uuid::random(random_);
  auto missing = cancel_as_target(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCancelLinkCall.rejected);
}

// The watch of the shown words ends when the link does: cancelled by the issuer, or past its
// expiry on the server; a stop ends it without a verdict.
TEST_F(AccountDeviceTasksTest, TheWatchOfTheWordsEndsWithTheLink) {
  struct Case {
    std::string_view name;
    std::function<void(AccountDeviceTasksTest&, const JoinedLink&, std::stop_source&)> end;
    TargetLinkEnd expected;
  };
  const std::vector<Case> cases{
      {"the issuer cancels",
       [](AccountDeviceTasksTest& test, const JoinedLink& link, std::stop_source&) {
         auto cancelled = test.cancel(link.issued.link_id);
         EXPECT_TRUE(cancelled) << cancelled.error();
       },
       TargetLinkEnd::cancelled},
      // A link that goes on keeps its watch until the stop.
      {"the user confirms the words", [](AccountDeviceTasksTest&, const JoinedLink&,
                                         std::stop_source& stop) { stop.request_stop(); },
       TargetLinkEnd::stopped},
      // Last: the server's clock stays ahead for the rest of the test.
      {"the link expires on the server",
       [](AccountDeviceTasksTest& test, const JoinedLink&, std::stop_source&) {
         test.outlive_links();
       },
       TargetLinkEnd::expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = join(target_);
    ASSERT_TRUE(link);
    std::stop_source stop;
    std::thread ender([&] {
      // A few polls of a link that goes on come first.
      std::this_thread::sleep_for(kLinkWatchInterval * 2 + std::chrono::milliseconds(300));
      c.end(*this, *link, stop);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(watch(*link, stop), c.expected);
    ender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace linking_test
