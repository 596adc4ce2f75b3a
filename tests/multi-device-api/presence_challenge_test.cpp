// User-presence challenges: the window of accepted times at its edges and near the 64-bit
// limits, the reading of the reply, and the request on the wire.

#include <gtest/gtest.h>

#include <limits>

#include "api_fixture.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"

namespace md_api_test {
namespace {

namespace md = zb::multi_device;

// The extremes of the clock type, used below to show that adding or subtracting the five-minute
// tolerance does not wrap around.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const zb::Uuid kChallenge = *zb::Uuid::parse("3d5a7f10-2b4c-4e6d-8f01-a2b3c4d5e6f7");
// 32 bytes 0x00..0x1f
constexpr std::string_view kMessage = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Together the rows fix four rules, in milliseconds: issued is at most now + 300000, expires is
// after issued, expires - issued is at most 120000, and expires is after now - 300000. The issue
// and lifetime limits are inclusive and the last is exclusive, so an expiry 300000 ms ago is
// refused and one 299999 ms ago is accepted. In the row across the whole range only the lifetime
// rule refuses, and a wrapped kMax - kMin would be -1 and slip under the limit.
TEST(PresenceChallengeWindow, EdgesAndLimits) {
  const struct {
    std::string name;
    std::int64_t issued, expires, now;
    bool accepted;
  } cases[] = {
      {"issued now, two minutes", kNow, kNow + 120000, kNow, true},
      {"issued 5 min ahead, two minutes", kNow + 300000, kNow + 420000, kNow, true},
      {"issued 5 min and 1 ms ahead", kNow + 300001, kNow + 420001, kNow, false},
      {"lifetime 1 ms over two minutes", kNow, kNow + 120001, kNow, false},
      {"lifetime 1 ms", kNow, kNow + 1, kNow, true},
      {"expires when issued", kNow, kNow, kNow, false},
      {"expires before issued", kNow, kNow - 1, kNow, false},
      {"expired exactly 5 min ago", kNow - 400000, kNow - 300000, kNow, false},
      {"expired 1 ms less than 5 min ago", kNow - 399999, kNow - 299999, kNow, true},
      {"clock near the top, issued at the top", kMax - 100, kMax, kMax - 10, true},
      {"clock at the top, window does not wrap", kMax - 1000, kMax, kMax, true},
      {"clock at the bottom, expiry does not wrap", kMin, kMin + 1000, kMin, true},
      {"clock at the bottom, expired long ago", kMin, kMin + 1, kMin + 300001, false},
      {"lifetime across the whole range", kMin, kMax, 0, false},
      {"negative times", -200000, -100000, -150000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = md::check_presence_challenge_window(c.issued, c.expires, c.now);
    if (c.accepted) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      // Every refusal gives the same text, so a caller cannot tell from it which of the limits was
      // broken.
      EXPECT_EQ(checked.error().to_string(), "user-presence challenge expiry is outside the accepted window");
    }
  }
}

TEST(PresenceChallenge, TheReplyIsReadStrictly) {
  const struct {
    std::string name;
    std::string issued_at, expires_at, message;
    std::string error;           // outermost text, empty for accepted
    std::int64_t expires_at_ms;  // when accepted
  } cases[] = {
      {"plain UTC", "2026-12-15T07:00:00Z", "2026-12-15T07:02:00Z", std::string(kMessage), "", kNow + 120000},
      {"fraction below a millisecond dropped", "2026-12-15T07:00:00Z", "2026-12-15T07:01:00.123999Z",
       std::string(kMessage), "", kNow + 60123},
      {"offset three hours east", "2026-12-15T10:00:00+03:00", "2026-12-15T10:01:30+03:00",
       std::string(kMessage), "", kNow + 90000},
      {"expiry not a date-time", "2026-12-15T07:00:00Z", "soon", std::string(kMessage),
       "invalid user-presence expiry", 0},
      {"expiry without an offset", "2026-12-15T07:00:00Z", "2026-12-15T07:02:00", std::string(kMessage),
       "invalid user-presence expiry", 0},
      {"issue time not a date-time", "", "2026-12-15T07:02:00Z", std::string(kMessage),
       "invalid user-presence issue time", 0},
      {"both unreadable: expiry named first", "x", "y", std::string(kMessage), "invalid user-presence expiry", 0},
      {"lives three minutes", "2026-12-15T07:00:00Z", "2026-12-15T07:03:00Z", std::string(kMessage),
       "user-presence challenge expiry is outside the accepted window", 0},
      {"message padded", "2026-12-15T07:00:00Z", "2026-12-15T07:02:00Z", std::string(kMessage) + "=",
       "invalid unpadded base64url", 0},
      {"message of 31 bytes", "2026-12-15T07:00:00Z", "2026-12-15T07:02:00Z",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "non-canonical binary field", 0},
      {"window checked before the message", "2026-12-15T07:00:00Z", "2026-12-15T07:03:00Z", "!",
       "user-presence challenge expiry is outside the accepted window", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message comes before the two times here, unlike in the table above. All three are text,
    // so swapping them would still compile.
    const zb::wire::PresenceChallenge reply{kChallenge, c.message, c.issued_at, c.expires_at};
    const auto accepted = md::accept_presence_challenge(reply, kNow);
    if (!c.error.empty()) {
      ASSERT_FALSE(accepted);
      // The outermost phrase is compared because a padded message also carries the decoder's own
      // error beneath it.
      EXPECT_EQ(accepted.error().outermost_phrase(), c.error) << accepted.error().to_string();
      continue;
    }
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_EQ(accepted->challenge_id, kChallenge);
    EXPECT_EQ(accepted->expires_at_ms, c.expires_at_ms);
    // The sample message decodes to the bytes 0 to 31, so each byte equals its index.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(accepted->message[i], i);
  }
}

TEST(PresenceChallenge, PostsAnEmptyObject) {
  // Doubled braces are how fmt writes a literal brace; only the two single pairs are filled, with
  // the ID and the message.
  const std::string body = fmt::format(
      R"({{"challenge_id":"{}","issued_at":"2026-12-15T07:00:00Z","expires_at":"2026-12-15T07:02:00Z","message":"{}"}})",
      kChallenge.to_string(), kMessage);
  ApiFixture fixture(http_response(200, body), chain_test::uuid_filled(1));
  auto accepted = fixture.run(md::create_presence_challenge(fixture.client(), kNow));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->expires_at_ms, kNow + 120000);
  const auto requests = fixture.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_line(requests[0]), "POST /v2/account/presence-challenge HTTP/1.1");
  EXPECT_TRUE(has_header_line(requests[0], "Authorization: Bearer tok"));
  EXPECT_TRUE(has_header_line(requests[0], "Content-Type: application/json"));
  // Two bytes are the length of the body "{}". An empty body would give 0 here.
  EXPECT_TRUE(has_header_line(requests[0], "Content-Length: 2")) << requests[0];

  // Read with another clock, the same reply is outside the window.
  ApiFixture late(http_response(200, body), chain_test::uuid_filled(1));
  // The challenge expires at kNow + 120000, which is exactly 300000 ms before this clock and so
  // just past the tolerance. A clock one millisecond earlier would still accept it.
  auto refused = late.run(md::create_presence_challenge(late.client(), kNow + 420000));
  ASSERT_FALSE(refused);
  // The full text is the window message alone, so the endpoint adds no phrase of its own to this
  // failure.
  EXPECT_EQ(refused.error().to_string(), "user-presence challenge expiry is outside the accepted window");
}

}  // namespace
}  // namespace md_api_test
