// The relay requests: what each role sends, the outbound bounds, and the texts of every way a
// reply can fail.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/scripted_replies.hpp"
#include "net/test_pki.hpp"
#include "zb/base/base64.hpp"
#include "zb/device_trust/error.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/runtime.hpp"

namespace {

using namespace zb::multi_device;
using zb::net::HttpRequest;
using zb::net::HttpResponse;

zb::Uuid link_id() { return *zb::Uuid::parse("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"); }
// Three bytes 0xfb encode to "-_v7", which contains both characters that set base64url apart from
// plain base64. A wrong alphabet would therefore show in the expected header value.
zb::device_trust::Secret32 capability() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0xfb);
  return zb::device_trust::Secret32(bytes);
}

// Returns the first header whose name matches exactly, including case. A missing header gives
// nullopt, which compares unequal to an expected text instead of ending the test.
std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers()) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

const std::vector<std::uint8_t> kFrame = {1, 2, 3};

// Covers both request kinds for both roles. The target must send its capability and no
// Authorization header, the issuer its bearer token and no capability.
TEST(NoiseRelayRequest, EachRoleSendsItsOwnCredentialOnly) {
  auto target = relay_send_request("https://chat.example.org", link_id(), RelayRole::target, 1,
                                   kFrame, {capability(), std::nullopt});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->method(), zb::net::HttpMethod::post);
  EXPECT_EQ(target->url(), "https://chat.example.org/v2/device-links/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/noise");
  EXPECT_EQ(target->body(), R"({"sender_role":"target","frame_sequence":1,"frame":"AQID"})");
  EXPECT_EQ(header(*target, "Content-Type"), "application/json");
  // 32 bytes make ten groups of three and two left over: ten times "-_v7", then "-_s", 43
  // characters without padding.
  EXPECT_EQ(header(*target, "x-link-capability"), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
  EXPECT_FALSE(target->has_header("Authorization"));
  // The capability must also be marked secret on the request. The check above has already shown
  // that the header exists, so this loop cannot pass by finding nothing.
  for (const auto& h : target->headers()) {
    if (h.name == "x-link-capability") {
      EXPECT_TRUE(h.secret);
    }
  }

  auto issuer = relay_send_request("https://chat.example.org", link_id(), RelayRole::issuer, 12,
                                   kFrame, {std::nullopt, "session-token"});
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->body(), R"({"sender_role":"issuer","frame_sequence":12,"frame":"AQID"})");
  EXPECT_EQ(header(*issuer, "Authorization"), "Bearer session-token");
  EXPECT_FALSE(issuer->has_header("x-link-capability"));

  // The port must survive into the URL. Unlike the send, a poll puts the role and the last
  // sequence seen into the query and has no body.
  const HttpRequest poll = relay_poll_request("https://chat.example.org:8443", link_id(),
                                              RelayRole::target, 4, {capability(), std::nullopt});
  EXPECT_EQ(poll.method(), zb::net::HttpMethod::get);
  EXPECT_EQ(poll.url(), "https://chat.example.org:8443/v2/device-links/"
                        "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/noise?receiver_role=target&after_sequence=4");
  EXPECT_TRUE(poll.body().empty());
  EXPECT_TRUE(poll.has_header("x-link-capability"));
  EXPECT_FALSE(poll.has_header("Authorization"));
  // The sequence limit of 12 on sending does not apply to after_sequence: 65535 goes into the URL
  // unchanged.
  const HttpRequest issuer_poll = relay_poll_request("https://chat.example.org", link_id(),
                                                     RelayRole::issuer, 65535, {std::nullopt, "t"});
  EXPECT_TRUE(issuer_poll.url().ends_with("/noise?receiver_role=issuer&after_sequence=65535"));
  EXPECT_EQ(header(issuer_poll, "Authorization"), "Bearer t");
}

// Brackets both limits from each side: sequences 1 to 12 pass while 0 and 13 do not, and frames of
// 1 to 65536 bytes are the accepted range, with 0 and 65537 refused. Both kinds of refusal have
// the same text.
TEST(NoiseRelayRequest, OutboundBounds) {
  const struct {
    std::uint16_t sequence;
    std::size_t size;
    bool sent;
  } cases[] = {{0, 3, false}, {13, 3, false}, {1, 0, false}, {1, 65537, false},
               {1, 3, true},  {12, 3, true},  {5, 65536, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sequence) + " / " + std::to_string(c.size));
    auto request = relay_send_request("https://chat.example.org", link_id(), RelayRole::target,
                                      c.sequence, std::vector<std::uint8_t>(c.size, 9),
                                      {capability(), std::nullopt});
    EXPECT_EQ(request ? "built" : request.error().to_string(),
              c.sent ? "built" : "invalid outbound Noise relay frame");
  }
}

// Serves as capability hash and as origin hash, both in the reply and in the expected values. The
// hash checks therefore agree, and a case fails for its own reason only.
const zb::device_trust::Digest32 kHash{};
const std::string kHashText = zb::base64_encode(kHash, zb::Base64::url_unpadded);
constexpr std::int64_t kClientNow = 1'750'000'000'000;  // 2025-06-15T15:06:40Z

HttpResponse reply(unsigned status, std::string body) { return {status, {}, std::move(body)}; }
// A reply the issuer accepts: it expires 20 seconds after kClientNow and holds one frame from the
// target with sequence 1, the first after 0.
std::string valid_body() {
  return R"({"protocol_version":1,"capability_hash":")" + kHashText + R"(","origin_hash":")" +
         kHashText + R"(","expires_at":"2025-06-15T15:07:00Z","peer_frames":[{"sender_role":"target","frame_sequence":1,"frame":"AQID"}]})";
}

// Runs read_relay_reply on made-up responses, with no network. The table pairs the three
// operations with a failed connection, various statuses and unreadable bodies, since the wording
// depends on the operation.
TEST(NoiseRelayReply, EveryFailureCarriesItsOperationsText) {
  struct Case {
    RelayOperation operation;
    std::function<zb::Result<HttpResponse>()> response;
    std::string expected;  // the whole text, or its start when it ends in ": "
  };
  const auto refused = [] { return zb::Result<HttpResponse>(zb::fail("connection refused")); };
  // The body stays valid whatever the status, so the status alone decides whether the reply is
  // rejected.
  const auto status = [](unsigned code) { return [code] { return zb::Result<HttpResponse>(reply(code, valid_body())); }; };
  const auto body = [](std::string text) { return [text] { return zb::Result<HttpResponse>(reply(200, text)); }; };
  // Statuses 400, 404 and 599 are rejections, while 302 and 600 are not and their bodies are still
  // read. So the last case gets past the status and fails on its frame: the target is the reader,
  // but the frame was sent by the target.
  const std::vector<Case> cases = {
      {RelayOperation::send, refused, "send Noise relay frame: connection refused"},
      {RelayOperation::issuer_poll, refused, "poll issuer Noise relay: connection refused"},
      {RelayOperation::target_poll, refused, "poll target Noise relay: connection refused"},
      {RelayOperation::send, status(400), "Noise relay frame rejected: HTTP status 400"},
      {RelayOperation::issuer_poll, status(599), "issuer Noise relay rejected: HTTP status 599"},
      {RelayOperation::target_poll, status(404), "target Noise relay rejected: HTTP status 404"},
      {RelayOperation::send, body("not json"), "decode Noise relay response: "},
      {RelayOperation::issuer_poll, body("{}"), "decode issuer Noise relay: "},
      {RelayOperation::target_poll, body("[]"), "decode target Noise relay: "},
      {RelayOperation::send, status(200), "1 frame"},
      {RelayOperation::issuer_poll, status(302), "1 frame"},
      {RelayOperation::target_poll, status(600), "Noise relay returned a duplicate or out-of-order peer frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The target reads the issuer's frames; the case of the target poll shows the role check.
    const RelayRole reader = c.operation == RelayOperation::target_poll ? RelayRole::target : RelayRole::issuer;
    // The 0 means that no peer frame has been seen yet, so the frame with sequence 1 is the next
    // one due.
    auto result = read_relay_reply(c.operation, c.response(), reader, 0, {kHash, kHash, kClientNow});
    const std::string text = result ? std::to_string(result->frames.size()) + " frame" : result.error().to_string();
    // The decoder's own wording is left open, but it must add something after the prefix, hence
    // the length check.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// The asynchronous operations end in the same texts; a closed local port stands for a server
// that cannot be reached.
TEST(NoiseRelayOperations, FailBeforeOrWithoutAReply) {
  zb::net::WorkerRuntime runtime;
  ManualLinkCode code{"https://127.0.0.1:1", *zb::Uuid::parse("00000000-0000-4000-8000-000000000001"),
                      link_id(), capability()};
  const auto text = [](const zb::Result<RelayPeerFrames>& result) {
    return result ? std::string("success") : result.error().to_string();
  };
  // Sequence 13 is refused before a connection is tried: the text is the bounds error and not a
  // send failure, although the port is closed.
  EXPECT_EQ(text(runtime.run(send_target_relay_frame(code, 13, kFrame, kClientNow))),
            "invalid outbound Noise relay frame");
  EXPECT_TRUE(text(runtime.run(send_target_relay_frame(code, 1, kFrame, kClientNow))).starts_with("send Noise relay frame: "));
  EXPECT_TRUE(text(runtime.run(poll_target_relay(code, 0, kClientNow))).starts_with("poll target Noise relay: "));
  // The issuer's poll uses a client passed in by the caller, while the target's operations above
  // take none.
  auto client = zb::net::HttpClient::build({});
  ASSERT_TRUE(client);
  EXPECT_TRUE(text(runtime.run(poll_issuer_relay(*client, code.origin, "token", link_id(), 0, kHash,
                                                 kHash, kClientNow)))
                  .starts_with("poll issuer Noise relay: "));
  // The trailing slash alone makes the origin non-canonical. The bare origin error, without the
  // poll prefix, is the expected text.
  ManualLinkCode wrong = code;
  wrong.origin = "https://127.0.0.1:1/";
  EXPECT_EQ(text(runtime.run(poll_target_relay(wrong, 0, kClientNow))),
            zb::device_trust::device_trust_error_message(zb::device_trust::DeviceTrustError::NonCanonicalOrigin));
}

// The target's own client is bounded like the multi-device client: a server that accepts and
// never answers fails the send and the poll within the time-out.
TEST(NoiseRelayOperations, ASilentServerFailsTheTargetWithinItsTimeOut) {
  // Short limits keep the test quick. The send and the poll run one after the other, and the bound
  // of 4 seconds on both together leaves slack for a slow machine.
  const zb::net::HttpClientSettings quick{std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(400)};
  zb::test::TestPki pki;
  zb::test::ScriptedServer server({pki.loopback(), "", true});
  ManualLinkCode code{zb::test::origin_of(server),
                      *zb::Uuid::parse("00000000-0000-4000-8000-000000000001"), link_id(),
                      capability()};
  zb::net::WorkerRuntime runtime;
  const auto started = std::chrono::steady_clock::now();
  auto sent = runtime.run(send_target_relay_frame(code, 1, kFrame, kClientNow, quick));
  auto polled = runtime.run(poll_target_relay(code, 0, kClientNow, quick));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // Two requests reached the server, so both operations failed while waiting for an answer and not
  // while connecting.
  EXPECT_EQ(server.requests().size(), 2u);
  const struct {
    const zb::Result<RelayPeerFrames>& result;
    std::string phrase;
  } outcomes[] = {{sent, "send Noise relay frame"}, {polled, "poll target Noise relay"}};
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(outcome.phrase);
    ASSERT_FALSE(outcome.result);
    // The front context names the operation. The typed HTTP failure must still be found in the
    // same error, so that a caller can recognize a time-out without parsing text.
    EXPECT_EQ(outcome.result.error().contexts().front(), outcome.phrase);
    const auto failure = zb::net::http_failure(outcome.result.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, zb::net::HttpFailure::timeout);
  }
}

// A reply whose body breaks off after its status is judged by that status, as a whole body
// would be: a refusal status is the rejection, any other an unreadable reply.
TEST(NoiseRelayOperations, BodyCutShortIsJudgedByItsStatus) {
  struct Case {
    std::string head;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 403 Forbidden", "target Noise relay rejected: "},
      {"HTTP/1.1 200 OK", "decode target Noise relay: "},
  };
  zb::test::TestPki pki;
  zb::net::WorkerRuntime runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Announces 90 bytes but sends the 10 of {"protocol, so the body ends 80 bytes early. Both
    // cases send the same fragment, which leaves the status line as the only difference.
    zb::test::ScriptedServer server(
        {pki.loopback(), c.head + "\r\nContent-Length: 90\r\n\r\n{\"protocol", false});
    ManualLinkCode code{zb::test::origin_of(server),
                        *zb::Uuid::parse("00000000-0000-4000-8000-000000000001"), link_id(),
                        capability()};
    auto result = runtime.run(poll_target_relay(code, 0, kClientNow));
    ASSERT_FALSE(result);
    // Just the start is compared, because the rest depends on the status or on how the read
    // failed; the full text is printed on a mismatch.
    EXPECT_TRUE(result.error().to_string().starts_with(c.expected_start)) << result.error().to_string();
  }
}

}  // namespace
