// The creation task against a scripted server that answers the presence challenge and the
// create request: which answers it accepts, the relay's pace and deadline, and the clock.

#include <gmock/gmock.h>

#include "delivery/loopback_server.hpp"
#include "linking_fixture.hpp"
#include "net/test_pki.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/wire/datetime.hpp"

namespace linking_test {
namespace {

using delivery::testing::LoopbackServer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Uuid kDevice = Uuid::parse("d1000000-0000-4000-8000-000000000001").value();
const Uuid kAccount = Uuid::parse("a1000000-0000-4000-8000-000000000001").value();
const Uuid kOtherLink = Uuid::parse("11111111-2222-4333-8444-555555555555").value();

// The reference instant of the tests and texts around it.
constexpr std::string_view kReference = "2026-12-15T12:00:00.000Z";
// The latest expiry the client accepts: the 120 seconds it asks for plus one. The next constant is
// one millisecond later and is refused.
constexpr std::string_view kReferencePlus121s = "2026-12-15T12:02:01.000Z";
constexpr std::string_view kReferencePlus121001ms = "2026-12-15T12:02:01.001Z";
constexpr std::string_view kReferencePlus2s = "2026-12-15T12:00:02.000Z";

std::int64_t unix_ms(std::string_view text) {
  return wire::parse_datetime(text, wire::DateTimeForm::strict).value().unix_ms();
}

// The `link_id` member of a create request as the client wrote it.
std::string sent_link_id(const ReceivedRequest& request) {
  // The key is matched without a space after the colon, so this relies on the client writing
  // compact JSON. The 36 characters taken after it are the length of a UUID's text; a request
  // without the key gives an empty string.
  constexpr std::string_view key = "\"link_id\":\"";
  const auto at = request.body.find(key);
  return at == std::string::npos ? std::string() : request.body.substr(at + key.size(), 36);
}

// How the scripted server answers the create request.
struct CreateAnswer {
  // Together the defaults form an answer the client accepts, so a case that overrides one field
  // shows that this field alone caused the refusal.
  unsigned status = 201;
  std::string expires_at{kReferencePlus121s};
  std::string state = "pending";
  bool other_link_id = false;
  std::uint64_t sequence_delta = 0;
  std::optional<std::string> head_hash{};  // none: the pinned head
  std::optional<std::string> body{};       // replaces the whole answer
};

class DeviceLinkAnswerTest : public LinkingTest {
 protected:
  void SetUp() override {
    clock_.set(unix_ms(kReference));
    make_own_device(kDevice);
    save_own_account(kAccount);
    pin_own_genesis();
  }

  // A challenge that is valid for 60 seconds from the reference instant. It does not follow
  // clock_, so a test that moves the client's clock makes the two sides disagree.
  static std::string presence_reply() {
    std::array<std::uint8_t, 32> message{};
    message.fill(0x42);
    // The server's own time, whatever the client's clock reads.
    const std::int64_t now = unix_ms(kReference);
    // The format call reads doubled braces as literal ones, hence the doubled pair around the JSON
    // object; each single pair takes a value.
    return fmt::format(
        R"({{"challenge_id":"c1000000-0000-4000-8000-000000000001","message":"{}","issued_at":"{}","expires_at":"{}"}})",
        b64(message), rfc3339(now), rfc3339(now + 60'000));
  }

  // A whole-body override wins over the other fields except the status, which script() applies.
  // Otherwise the answer echoes the link id found in the request, because the client chooses that
  // id, and quotes the pinned trust state that the client compares it with.
  std::string create_reply(const ReceivedRequest& request, const CreateAnswer& answer) const {
    if (answer.body) return *answer.body;
    return fmt::format(
        R"({{"link_id":"{}","state":"{}","expires_at":"{}","trust":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}}}})",
        answer.other_link_id ? kOtherLink.to_string() : sent_link_id(request), answer.state,
        answer.expires_at, pinned_.sequence + answer.sequence_delta,
        answer.head_hash.value_or(b64(pinned_.head_hash)), pinned_.revocation_epoch);
  }

  // A relay answer without frames, bound to the polled link, whose own expiry is as late as
  // the client's check lets it be.
  std::string empty_relay_reply(const ReceivedRequest& request) const {
    // Takes the 36 characters after the path prefix as the link id. The target must be at least as
    // long as the prefix, or substr throws; script() calls this only for targets that hold the
    // issuer's relay query.
    const auto link_id =
        Uuid::parse(request.target.substr(std::string_view("/v2/device-links/").size(), 36));
    if (!link_id) return "{}";
    // The secret is known only through progress_, so a test with an answering relay must run its
    // task with that member and not with a ProgressDouble of its own.
    const auto capability = posted_capability();
    const auto origin_hash = device_trust::origin_hash(server_.origin()).value();
    return fmt::format(
        R"({{"protocol_version":1,"capability_hash":"{}","origin_hash":"{}","expires_at":"{}","peer_frames":[]}})",
        b64(device_trust::capability_hash(kAccount, *link_id, capability.view())), b64(origin_hash),
        rfc3339(clock_.now_ms() + 121'000));
  }

  device_trust::Secret32 posted_capability() const {
    const auto posted = progress_.posted();
    return posted.empty() ? device_trust::Secret32() : posted.front().capability_secret;
  }

  // The server answers the challenge, the create request with `answer`, and, when
  // `relay_answers`, every relay poll without frames, noting the clock at each poll; otherwise
  // the relay is not found.
  void script(CreateAnswer answer, bool relay_answers = true) {
    // The answer is captured by value because script() returns before the requests arrive.
    server_.set_handler([this, answer, relay_answers](const ReceivedRequest& request) -> Reply {
      if (request.target == "/v2/account/presence-challenge") return {200, presence_reply()};
      // Compared as a whole, since the relay's targets start with the same path and would match a
      // prefix test.
      if (request.target == "/v2/device-links")
        return {answer.status, create_reply(request, answer)};
      if (relay_answers &&
          request.target.find("/noise?receiver_role=issuer") != std::string::npos) {
        // The handler runs on the server's side while the test body owns the fixture, so
        // poll_times_ is touched only under this lock, here and where the test reads it.
        std::lock_guard lock(polls_mutex_);
        poll_times_.push_back(clock_.now_ms());
        return {200, empty_relay_reply(request)};
      }
      return {404, "not found"};
    });
  }

  DeviceLinkCreation run_task(ProgressDouble& progress) {
    return run_creation(input("token-1"), manual_services(server_.origin()), progress);
  }

  std::size_t requests_to(std::string_view target) const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server_.requests()) count += request.target == target;
    return count;
  }

  test::TestPki pki_;
  ProgressDouble progress_;
  mutable std::mutex polls_mutex_;
  std::vector<std::int64_t> poll_times_;
  // Declared last and so destroyed first, before the progress, the mutex and the poll times that
  // its handler uses.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return Reply{500, ""}; }};
};

TEST_F(DeviceLinkAnswerTest, AnswersAreCheckedBeforeTheCodeIsPosted) {
  const std::string pinned_head = b64(pinned_.head_hash);
  struct Case {
    std::string name;
    CreateAnswer answer;
    std::string expected;
  };
  // The relay is scripted to answer 404, so "issuer Noise relay rejected" is the mark of an
  // accepted create answer: the run got past it and failed at the next step. The 409 case carries
  // a body that would pass, and the 599 case an empty one that would not decode; both give "device
  // link rejected", so the status is judged before the body.
  const std::vector<Case> cases = {
      {"expiry_at_the_window_end", {}, "issuer Noise relay rejected"},
      {"expiry_past_the_window",
       {.expires_at = std::string(kReferencePlus121001ms)},
       "invalid device link response"},
      {"expiry_at_the_reference",
       {.expires_at = std::string(kReference)},
       "invalid device link response"},
      {"state_claimed", {.state = "claimed"}, "invalid device link response"},
      {"another_link_id", {.other_link_id = true}, "invalid device link response"},
      {"sequence_after_the_pin", {.sequence_delta = 1}, "invalid device link response"},
      {"another_head_hash",
       {.head_hash = b64(std::vector<std::uint8_t>(32, 0x77))},
       "invalid device link response"},
      {"expiry_not_rfc3339", {.expires_at = "1765800121000"}, "invalid device link expiry"},
      {"padded_head_hash", {.head_hash = pinned_head + "="}, "invalid unpadded base64url"},
      {"status_400", {.status = 400}, "device link rejected"},
      {"status_409_with_a_valid_body", {.status = 409}, "device link rejected"},
      {"status_503", {.status = 503, .body = "busy"}, "device link rejected"},
      {"status_599", {.status = 599, .body = ""}, "device link rejected"},
      {"not_a_record", {.body = R"({"link_id":1})"}, "decode device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh double for each case, so that the count below holds only the posts of this run.
    ProgressDouble progress;
    script(c.answer, /*relay_answers=*/false);
    const auto created = run_task(progress);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.expected);
    // The code is posted between the check of the answer and the first poll. The one accepted case
    // therefore posts once even though its run fails, and a refused answer posts nothing.
    const bool accepted = c.name == "expiry_at_the_window_end";
    EXPECT_EQ(progress.posted().size(), accepted ? 1u : 0u);
  }
}

TEST_F(DeviceLinkAnswerTest, ThePostedCodeCarriesThisLink) {
  script({}, /*relay_answers=*/false);
  const auto created = run_task(progress_);
  // The run fails at the relay's 404, after the post, which is all this test needs.
  ASSERT_FALSE(created);
  const auto posted = progress_.posted();
  ASSERT_EQ(posted.size(), 1u);
  const IssuedDeviceLink& link = posted.front();
  EXPECT_EQ(link.expires_at_ms, unix_ms(kReferencePlus121s));
  auto code = multi_device::parse_manual_link_code(link.code.view());
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(code->origin, server_.origin());
  EXPECT_EQ(code->account_id, kAccount);
  EXPECT_EQ(code->link_id, link.link_id);
  EXPECT_EQ(code->capability, link.capability_secret);

  // The request named that link and the pinned head, and carried the session's token.
  const auto requests = server_.requests();
  // The presence challenge is in the list as well, so the create request is looked up by its
  // target and not by position.
  const auto create = std::find_if(requests.begin(), requests.end(), [](const ReceivedRequest& r) {
    return r.target == "/v2/device-links";
  });
  ASSERT_NE(create, requests.end());
  EXPECT_EQ(create->method, "POST");
  EXPECT_EQ(create->headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(sent_link_id(*create), link.link_id.to_string());
  // The hash covers the account, the link id and the secret, so it is recomputed here from the
  // posted link; a hash made for another link would not match.
  EXPECT_THAT(create->body,
              HasSubstr(fmt::format(R"("capability_hash":"{}")",
                                    b64(device_trust::capability_hash(
                                        kAccount, link.link_id, link.capability_secret.view())))));
  EXPECT_THAT(create->body,
              HasSubstr(fmt::format(R"("expected_head_hash":"{}")", b64(pinned_.head_hash))));
  EXPECT_THAT(create->body, HasSubstr(R"("expires_in_seconds":120)"));
}

TEST_F(DeviceLinkAnswerTest, TheRelayIsPolledEvery250MsUntilTheLinkExpires) {
  script({.expires_at = std::string(kReferencePlus2s)});
  const auto created = run_task(progress_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Noise handshake expired");
  EXPECT_EQ(progress_.posted().size(), 1u);

  // Polls at the reference and every 250 ms after it while the clock is before the expiry;
  // the later expiry that the relay reports does not extend the wait.
  std::vector<std::int64_t> expected_polls;
  // The bound is strict: 2000 ms at 250 ms a step gives eight polls, at 0, 250 and so on up to
  // 1750, and none at the expiry itself.
  for (std::int64_t at = unix_ms(kReference); at < unix_ms(kReferencePlus2s); at += 250) {
    expected_polls.push_back(at);
  }
  std::lock_guard lock(polls_mutex_);
  EXPECT_EQ(poll_times_, expected_polls);
  // A wait follows each poll, the last one included, so there are eight waits too. The eighth
  // brings the clock to exactly the expiry, where the run ends.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(expected_polls.size(),
                                                           std::chrono::milliseconds(250)));
  EXPECT_EQ(clock_.now_ms(), unix_ms(kReferencePlus2s));
}

TEST_F(DeviceLinkAnswerTest, AClockBefore1970FailsThePresenceWindowAndCreatesNoLink) {
  script({});
  // The server still dates its challenge from the reference instant, so to this client the expiry
  // lies decades ahead, far past any window of a minute or so.
  clock_.set(-5);
  const auto created = run_task(progress_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "user-presence challenge expiry is outside the accepted window");
  // The challenge was fetched and then refused, so the run stopped between the two requests and no
  // link was left on the server.
  EXPECT_EQ(requests_to("/v2/account/presence-challenge"), 1u);
  EXPECT_EQ(requests_to("/v2/device-links"), 0u);
  EXPECT_THAT(progress_.posted(), IsEmpty());
}

}  // namespace
}  // namespace linking_test
