// The new device's relay waits against a scripted relay: the end of the wait for the issuer's
// hello by the clock or by a failing poll, a relay expiry beyond the window on the first send,
// and the wait for one numbered issuer frame.

#include <gmock/gmock.h>

#include "delivery/loopback_server.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/base/base64.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"

namespace linking_test {
namespace {

namespace md = multi_device;
using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using ::testing::ElementsAre;

const Uuid kAccount = Uuid::parse("a2000000-0000-4000-8000-000000000002").value();
const Uuid kLink = Uuid::parse("12000000-0000-4000-8000-000000000002").value();
// The instant the tests start from, and the link's expiry as the relay reports it.
constexpr std::int64_t kStart = 1'797'000'000'000;
constexpr std::int64_t kExpiry = kStart + 60'000;

// One scripted relay answer: a status, the expiry it reports and the issuer frames it lists.
struct RelayAnswer {
  unsigned status = 200;
  std::int64_t expires_at_ms = kExpiry;
  std::vector<md::RelayPeerFrame> frames{};
};

class TargetRelayTest : public LinkingTest {
 protected:
  TargetRelayTest() {
    random_.fill(code_.capability.bytes);
    code_.origin = server_.origin();
    code_.account_id = kAccount;
    code_.link_id = kLink;
  }

  // The relay answers the target's first send with `send` and its polls with `polls` in turn
  // (the last one again once they run out).
  void script(RelayAnswer send, std::vector<RelayAnswer> polls) {
    server_.set_handler([this, send, polls](const ReceivedRequest& request) {
      if (request.method == "POST") return reply(send);
      std::lock_guard lock(mutex_);
      return reply(polls.at(std::min(polls_answered_++, polls.size() - 1)));
    });
  }

  Reply reply(const RelayAnswer& answer) const {
    if (answer.status != 200) return {answer.status, "refused"};
    std::string frames;
    for (const md::RelayPeerFrame& frame : answer.frames) {
      frames += fmt::format(R"({}{{"sender_role":"issuer","frame_sequence":{},"frame":"{}"}})",
                            frames.empty() ? "" : ",", frame.sequence, b64(frame.data));
    }
    return {
        200,
        fmt::format(
            R"({{"protocol_version":1,"capability_hash":"{}","origin_hash":"{}","expires_at":"{}","peer_frames":[{}]}})",
            b64(device_trust::capability_hash(kAccount, kLink, code_.capability.view())),
            b64(device_trust::origin_hash(code_.origin).value()), rfc3339(answer.expires_at_ms),
            frames)};
  }

  LinkingServices services(const Clock& clock) {
    return {server_.origin(), clock, recording_sleeper(), random_, credentials_};
  }

  TargetLinkInput join_input() { return {new_device_store("joining"), code_, "Ноутбук"}; }

  // The relay requests as "METHOD target", in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const ReceivedRequest& request : server_.requests()) {
      seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }

  std::string relay_path() const { return "/v2/device-links/" + kLink.to_string() + "/noise"; }
  std::string poll_after(int after) const {
    return "GET " + relay_path() + "?receiver_role=target&after_sequence=" + std::to_string(after);
  }

  md::ManualLinkCode code_;
  test::TestPki pki_;
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
  std::mutex mutex_;
  std::size_t polls_answered_ = 0;
};

// The readings of one join: the send, then for each poll the reading passed to it and the
// reading after its answer.
struct ExpiryCase {
  std::string name;
  std::vector<std::int64_t> readings;
  std::string text;
  std::size_t polls;
};

TEST_F(TargetRelayTest, AnIssuerThatNeverAnswersEndsTheJoinByTheClockOrByTheFailingPoll) {
  const std::vector<ExpiryCase> cases = {
      {"the expiry falls between a poll and the reading after it",
       {kStart, kExpiry - 1, kExpiry},
       "Код подключения истёк",
       1},
      {"the expiry falls between the reading after a poll and the next poll",
       {kStart, kExpiry - 600, kExpiry - 1, kExpiry},
       "Noise relay expiry is outside the accepted window",
       2},
      {"the reading after a later poll passes the expiry",
       {kStart, kExpiry - 900, kExpiry - 800, kExpiry - 2, kExpiry + 5'000},
       "Код подключения истёк",
       2},
  };
  for (const ExpiryCase& row : cases) {
    SCOPED_TRACE(row.name);
    polls_answered_ = 0;
    waits_.clear();
    script({}, {{}});
    const std::size_t before = server_.requests().size();
    ClockDouble clock = ClockDouble::scripted(row.readings);
    auto joined = run_join(join_input(), services(clock));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), row.text);
    const auto seen = requests();
    ASSERT_EQ(seen.size() - before, 1 + row.polls);
    EXPECT_EQ(seen[before], "POST " + relay_path());
    for (std::size_t i = 1; i <= row.polls; ++i) EXPECT_EQ(seen[before + i], poll_after(0));
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(row.polls - 1, kRelayPollInterval));
  }
}

TEST_F(TargetRelayTest, ARelayExpiryBeyondTheWindowFailsTheFirstSend) {
  script({.expires_at_ms = kStart + 121'001}, {{}});
  ClockDouble clock = ClockDouble::scripted({kStart});
  auto joined = run_join(join_input(), services(clock));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Noise relay expiry is outside the accepted window");
  EXPECT_THAT(requests(), ElementsAre("POST " + relay_path()));
}

TEST_F(TargetRelayTest, FramesThatTheSendListsAreNotTakenForTheHello) {
  // An issuer frame 1 in the send's answer is dropped; the poll decides.
  script({.frames = {{1, md::Bytes(267, 0x22)}}}, {{}});
  ClockDouble clock = ClockDouble::scripted({kStart, kExpiry - 1, kExpiry});
  auto joined = run_join(join_input(), services(clock));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Код подключения истёк");
}

struct FrameWaitCase {
  std::string name;
  std::vector<RelayAnswer> polls;
  std::optional<md::Bytes> frame;  // none: the wait fails
  std::string text;
  std::size_t polls_sent;
};

TEST_F(TargetRelayTest, TheWaitForAnIssuerFrameEndsWithThatFrameOrAFailingPoll) {
  const md::Bytes second(50, 0x02), third(60, 0x03);
  const std::vector<FrameWaitCase> cases = {
      {"the answer lists the wanted frame and a later one",
       {{.frames = {{2, second}, {3, third}}}},
       second,
       "",
       1},
      {"a poll without the wanted frame is followed by another",
       {{}, {.frames = {{2, second}}}},
       second,
       "",
       2},
      {"a failing poll ends the wait",
       {{}, {.status = 410}},
       std::nullopt,
       "target Noise relay rejected",
       2},
      {"an expiry that has passed fails the poll",
       {{.expires_at_ms = kStart}},
       std::nullopt,
       "Noise relay expiry is outside the accepted window",
       1},
  };
  for (const FrameWaitCase& row : cases) {
    SCOPED_TRACE(row.name);
    polls_answered_ = 0;
    waits_.clear();
    script({}, row.polls);
    const std::size_t before = server_.requests().size();
    ClockDouble clock = ClockDouble::scripted({kStart});
    const LinkingServices relay = services(clock);
    auto frame = backend::run_worker_task(wait_for_issuer_relay_frame(code_, 1, 2, relay));
    ASSERT_TRUE(frame);
    if (row.frame) {
      ASSERT_TRUE(*frame) << frame->error().to_string();
      EXPECT_EQ(**frame, *row.frame);
    } else {
      ASSERT_FALSE(*frame);
      EXPECT_EQ(frame->error().outermost_phrase(), row.text);
    }
    const auto seen = requests();
    ASSERT_EQ(seen.size() - before, row.polls_sent);
    for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i], poll_after(1));
    EXPECT_EQ(waits_,
              std::vector<std::chrono::milliseconds>(row.polls_sent - 1, kRelayPollInterval));
  }
}

}  // namespace
}  // namespace linking_test
