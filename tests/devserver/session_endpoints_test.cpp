// Activation, session refresh, bearer authentication and the presence query of the devserver,
// driven over HTTPS with the client's own request writers and reply records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "devserver/devserver_api.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"
#include "zb/devserver/server.hpp"
#include "zb/net/runtime.hpp"
#include "zb/wire/datetime.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::test {
namespace {

using ::testing::HasSubstr;

// The tests here need a key of the right length, not a particular value. The same key activates
// more than one device: the command line test uses it with two invitations and both succeed.
std::array<std::uint8_t, 32> device_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}

// The client's own writer builds the body, so a refusal of it comes from the values put in and not
// from a slip in hand-written JSON.
std::string activation_body(std::string invitation, std::string name = "Alice") {
  return wire::write_activate_request({std::move(invitation), std::move(name), device_key()});
}

class SessionEndpoints : public ::testing::Test {
 protected:
  // Each test starts a server of its own, so tokens and invitations from one test mean nothing in
  // another. The hooks are switched on because the tests expire tokens and choose invitations
  // through `/test-hooks/`.
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
  }

  // The status of an authenticated GET of the caller's own presence.
  unsigned own_presence_status(const std::string& token, const Uuid& device_id) {
    auto reply = get(*server, "/v2/devices/" + device_id.to_string() + "/presence", token);
    EXPECT_TRUE(reply) << reply.error().to_string();
    // No reply at all becomes 0, so a caller's comparison with a real status fails as well.
    return reply ? reply->status : 0;
  }

  std::unique_ptr<DevserverProcess> server;
};

// The first use must succeed and give a token that works at once. After that the spent invitation
// and one that was never issued are refused alike.
TEST_F(SessionEndpoints, ActivationSpendsItsInvitationOnce) {
  auto invitation = create_invitation(*server);
  ASSERT_TRUE(invitation) << invitation.error().to_string();

  auto first = post(*server, "/v1/activate", activation_body(*invitation));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->status, 200u) << first->body;
  auto activated = wire::read<wire::ActivateResponse>(first->body);
  ASSERT_TRUE(activated) << activated.error().to_string();
  EXPECT_NE(activated->user_id, activated->device_id);
  EXPECT_EQ(own_presence_status(activated->access_token, activated->device_id), 200u);

  struct Case {
    std::string name;
    std::string invitation;
  };
  for (const Case& c :
       std::vector<Case>{{"second use", *invitation}, {"unknown", "no-such-invite"}}) {
    SCOPED_TRACE(c.name);
    auto refused = post(*server, "/v1/activate", activation_body(c.invitation, "Mallory"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    // Both cases expect the same words, so the answer does not tell a caller whether an invitation
    // ever existed.
    EXPECT_EQ(refused->body, "the invitation is unknown or was used already");
  }
}

// The refused bodies share one invitation and the successful activation comes last, because
// success spends it. A refusal that spent it too would turn the final 200 into a 401.
TEST_F(SessionEndpoints, ActivationRefusesBodiesItCannotUseAndKeepsTheInvitation) {
  auto invitation = create_invitation(*server);
  ASSERT_TRUE(invitation);
  std::string short_key =
      R"({"invite_token":")" + *invitation + R"(","display_name":"A","device_public_key":[)";
  // The first pass appends "1" and the other thirty append ",1", which makes 31 entries, one short
  // of the 32 a key needs.
  for (int i = 0; i < 31; ++i) short_key += i == 0 ? "1" : ",1";
  short_key += "]}";
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // Each case names a fragment of the answer, so a body refused for some other reason than the
  // intended one fails the test although its status is 400 too.
  const std::vector<Case> cases = {
      {"not JSON", "activate me", "unreadable request body"},
      {"missing key", R"({"invite_token":")" + *invitation + R"("})", "display_name"},
      {"short device key", short_key, "`device_public_key` must hold 32 bytes"},
      {"blank name", activation_body(*invitation, " \t "), "`display_name`"},
      // Blank by the client's rule: Unicode White_Space, not only ASCII blanks.
      {"name of Unicode white space", activation_body(*invitation, "\u3000\u0085\u00A0"),
       "`display_name`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = post(*server, "/v1/activate", c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    EXPECT_THAT(refused->body, HasSubstr(c.text));
  }
  // A display name far longer than the client's local limit is taken.
  auto activated =
      post(*server, "/v1/activate", activation_body(*invitation, std::string(200, 'n')));
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, 200u) << "the refusals left the invitation unused";
}

// The old pair must stop working as soon as the new pair is handed out, and the new refresh token
// must itself be good for another turn.
TEST_F(SessionEndpoints, RefreshRotatesBothTokens) {
  auto minted = mint_session(*server);
  ASSERT_TRUE(minted) << minted.error().to_string();
  // Taken before the request, so the lifetimes counted from it can come out slightly long but not
  // short.
  const std::int64_t before = now_ms();
  auto reply = post(*server, "/v2/sessions/refresh",
                    R"({"refresh_token":")" + minted->refresh_token + R"("})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  auto refreshed = wire::read<wire::RefreshedSession>(reply->body);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_NE(refreshed->access_token, minted->access_token);
  EXPECT_NE(refreshed->refresh_token, minted->refresh_token);
  for (const std::string& expiry : {refreshed->access_expires_at, refreshed->refresh_expires_at}) {
    // The strict form is asked for, so an expiry in a looser notation fails here even if its time
    // is right.
    auto parsed = wire::parse_datetime(expiry, wire::DateTimeForm::strict);
    ASSERT_TRUE(parsed) << expiry;
    // The bound is 10 * 60 * 1000 = 600000 ms, ten minutes after the moment before the request.
    EXPECT_GT(parsed->unix_ms(), before + 10 * 60 * 1000) << "lives well beyond 30 seconds";
  }

  EXPECT_EQ(own_presence_status(refreshed->access_token, minted->device_id), 200u);
  // The old access token had not run out; the refresh itself ended it.
  EXPECT_EQ(own_presence_status(minted->access_token, minted->device_id), 401u);
  auto spent = post(*server, "/v2/sessions/refresh",
                    R"({"refresh_token":")" + minted->refresh_token + R"("})");
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 401u) << "a refresh token is spent by its use";
  // Comes after the spent token was tried again, and so also shows that such a repeat does not end
  // the refreshed session.
  auto again = post(*server, "/v2/sessions/refresh",
                    R"({"refresh_token":")" + refreshed->refresh_token + R"("})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

// Separates two kinds of refusal: 401 for a readable body whose token cannot be used, 400 for a
// body that yields no token string.
TEST_F(SessionEndpoints, RefreshRefusesUnknownExpiredAndUnreadableTokens) {
  // A lifetime of -1 ms puts the expiry in the past at minting, so the test needs no waiting. The
  // query shortens the refresh token's lifetime and says nothing about the access token.
  auto lapsed = mint_session(*server, "?refresh_expires_in_ms=-1");
  auto expired_by_hook = mint_session(*server);
  ASSERT_TRUE(lapsed && expired_by_hook);
  auto expired = post(*server, "/test-hooks/sessions/expire",
                      R"({"token":")" + expired_by_hook->refresh_token + R"("})");
  ASSERT_TRUE(expired);
  // The hook takes either kind of token and its answer names the kind it found, which confirms
  // that the intended one was expired.
  EXPECT_EQ(expired->body, "refresh token expired");

  struct Case {
    std::string name;
    std::string body;
    unsigned status;
  };
  // The access token among these cases belongs to the lapsed session. It is refused because of its
  // kind: a token of one kind must not pass for the other.
  const std::vector<Case> cases = {
      {"unknown", R"({"refresh_token":"never-issued"})", 401},
      {"lifetime over", R"({"refresh_token":")" + lapsed->refresh_token + R"("})", 401},
      {"expired by the hook", R"({"refresh_token":")" + expired_by_hook->refresh_token + R"("})",
       401},
      {"an access token", R"({"refresh_token":")" + lapsed->access_token + R"("})", 401},
      {"not JSON", "refresh", 400},
      {"missing key", "{}", 400},
      {"wrong type", R"({"refresh_token":5})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = post(*server, "/v2/sessions/refresh", c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_FALSE(refused->body.empty());
  }
}

// Pairs six endpoints with six credentials, 36 calls in all, and expects 401 from each, so an
// endpoint that forgets the check shows up by name in the trace.
TEST_F(SessionEndpoints, EveryAccountEndpointNeedsALiveBearerToken) {
  auto live = mint_session(*server);
  auto lapsed = mint_session(*server, "?access_expires_in_ms=-1");
  auto expired_by_hook = mint_session(*server);
  ASSERT_TRUE(live && lapsed && expired_by_hook);
  auto expired = post(*server, "/test-hooks/sessions/expire",
                      R"({"token":")" + expired_by_hook->access_token + R"("})");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->body, "access token expired");

  const std::string device = live->device_id.to_string();
  // The bodies are bare "{}" and the ids are merely well formed. The expected 401 therefore has to
  // come ahead of whatever the endpoint would make of its input.
  const std::vector<ApiCall> endpoints = {
      {net::HttpMethod::get, "/v2/devices/" + device + "/presence", {}, {}, {}},
      {net::HttpMethod::get, "/v2/account/devices", {}, {}, {}},
      {net::HttpMethod::get, "/v2/account/trust?after_sequence=0", {}, {}, {}},
      {net::HttpMethod::post, "/v2/account/trust/genesis", "{}", {}, {}},
      {net::HttpMethod::post, "/v2/account/presence-challenge", "{}", {}, {}},
      {net::HttpMethod::get, "/v2/device-links/" + device, {}, {}, {}},
  };
  struct Credential {
    std::string name;
    std::optional<std::string> bearer;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The last two cases use tokens of the live session, one of the wrong kind and one under the
  // wrong scheme, so expiry cannot explain their refusal.
  const std::vector<Credential> refused = {
      {"none", std::nullopt, {}},
      {"unknown token", "not-a-token", {}},
      {"lifetime over", lapsed->access_token, {}},
      {"expired by the hook", expired_by_hook->access_token, {}},
      {"a refresh token", live->refresh_token, {}},
      {"another scheme", std::nullopt, {{"Authorization", "Basic " + live->access_token}}},
  };
  for (const ApiCall& endpoint : endpoints) {
    for (const Credential& credential : refused) {
      SCOPED_TRACE(endpoint.path_and_query + " with " + credential.name);
      // The endpoint list is constant and used again for the next credential, so the credential
      // goes into a copy. Both fields are set each time, even when empty.
      ApiCall attempt = endpoint;
      attempt.bearer = credential.bearer;
      attempt.secret_headers = credential.headers;
      auto reply = call(*server, attempt);
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(reply->status, 401u);
    }
  }
  // Confirms that the live session was live all along and that the refused attempts did not end
  // it.
  EXPECT_EQ(own_presence_status(live->access_token, live->device_id), 200u);
}

// Reads the peer's presence twice with a request by the peer in between. The asker's own requests
// must not be what moves the time, so two devices are needed.
TEST_F(SessionEndpoints, PresenceTellsWhenADeviceWasLastSeen) {
  auto asker = mint_session(*server);
  ASSERT_TRUE(asker);
  // Another device of the asker's account; the messaging tests cover whom presence answers for.
  auto peer = mint_session(*server, "?account_id=" + asker->account_id.to_string());
  ASSERT_TRUE(peer);
  const std::string path = "/v2/devices/" + peer->device_id.to_string() + "/presence";
  auto first = get(*server, path, asker->access_token);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u) << first->body;
  auto value = wire::parse_value(first->body);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->find("online") && value->find("last_seen_ms"));
  // The peer counts as online although the test has not yet used its token.
  EXPECT_EQ(*value->find("online"), wire::Value(true));
  // The pointer leads into `value`, which therefore has to stay alive and unchanged until the
  // comparison below. The second reply is parsed into a variable of its own for that reason.
  const auto* seen_first = value->find("last_seen_ms")->get_if<std::uint64_t>();
  ASSERT_TRUE(seen_first);

  // Times are in whole milliseconds and the comparison below is strict. Without a pause both
  // sightings could fall into the same millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(own_presence_status(peer->access_token, peer->device_id), 200u);
  auto second = get(*server, path, asker->access_token);
  ASSERT_TRUE(second);
  auto later = wire::parse_value(second->body);
  ASSERT_TRUE(later);
  const auto* seen_later = later->find("last_seen_ms")->get_if<std::uint64_t>();
  ASSERT_TRUE(seen_later);
  EXPECT_GT(*seen_later, *seen_first) << "the peer's own request counts as seen";

  struct Case {
    std::string device;
    unsigned status;
  };
  // A well-formed id that belongs to no device gives 404, while text that is no id at all gives
  // 400.
  for (const Case& c : std::vector<Case>{{Uuid::random(SystemRandom::instance()).to_string(), 404},
                                         {"not-a-uuid", 400}}) {
    SCOPED_TRACE(c.device);
    auto refused = get(*server, "/v2/devices/" + c.device + "/presence", asker->access_token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
  }
}

// Other tests lean on these hooks to set up their state, so a hook must refuse bad input with a
// clear status instead of quietly doing something else.
TEST_F(SessionEndpoints, SessionHooksRefuseWhatTheyCannotUse) {
  auto minted = mint_session(*server);
  ASSERT_TRUE(minted);
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
  };
  // An unknown device or account by itself is 404. A known device asked for together with an
  // account that is not its own is 409, since each id could be looked up but the two contradict
  // each other.
  const std::vector<Case> cases = {
      {"/test-hooks/sessions/expire", R"({"token":"never-issued"})", 404},
      {"/test-hooks/sessions/expire", "token", 400},
      {"/test-hooks/sessions?device_id=" + Uuid::random(SystemRandom::instance()).to_string(), "",
       404},
      {"/test-hooks/sessions?account_id=" + Uuid::random(SystemRandom::instance()).to_string(), "",
       404},
      {"/test-hooks/sessions?device_id=" + minted->device_id.to_string() +
           "&account_id=" + Uuid::random(SystemRandom::instance()).to_string(),
       "", 409},
      {"/test-hooks/sessions?access_expires_in_ms=soon", "", 400},
      {"/test-hooks/invitations", R"({"invite_token":""})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto refused = post(*server, c.path, c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status) << refused->body;
  }
  // A second session for a known device works beside the first.
  auto second = mint_session(*server, "?device_id=" + minted->device_id.to_string());
  ASSERT_TRUE(second) << second.error().to_string();
  // Naming the device is enough to land in its account. The two checks after this one show that
  // the first token survives the second minting, unlike in a refresh.
  EXPECT_EQ(second->account_id, minted->account_id);
  EXPECT_EQ(own_presence_status(minted->access_token, minted->device_id), 200u);
  EXPECT_EQ(own_presence_status(second->access_token, minted->device_id), 200u);
  auto chosen = post(*server, "/test-hooks/invitations", R"({"invite_token":"chosen"})");
  auto repeated = post(*server, "/test-hooks/invitations", R"({"invite_token":"chosen"})");
  ASSERT_TRUE(chosen && repeated);
  EXPECT_EQ(chosen->status, 200u);
  // A chosen token can be created once; repeating it is a conflict and not a second invitation.
  EXPECT_EQ(repeated->status, 409u);
}

// Runs the server inside the test process instead of through DevserverProcess, because the
// invitations are handed over in its options. The hooks and the fixture play no part here.
TEST(DevserverInvitations, TheCommandLineCreatesOneTimeInvitations) {
  // Declared first and so destroyed last, after the server that keeps its data inside it.
  TempDir folder;
  devserver::Options options;
  // Port 0 lets the system pick a free port; the requests below learn the real one from
  // `origin()`.
  options.port = 0;
  options.data_dir = folder.path() / "data";
  options.invitations = {"first-invite", "second-invite"};
  auto server = devserver::DevServer::create(options);
  ASSERT_TRUE(server) << server.error().to_string();
  // The clients built below need this to accept the server's certificate, so it is set before the
  // first of them. It is also set before the serving thread starts and undone after that thread is
  // joined, which keeps the environment steady while the thread runs.
  const ScopedEnv cert_file("SSL_CERT_FILE", (*server)->ca_path().string());
  // From here to the join the test must not return early: destroying a joinable thread ends the
  // process. That is why the checks below are EXPECT and not ASSERT, and why `activate` reports
  // trouble as 0.
  std::thread serving([&] { (*server)->run(); });

  // Each call builds its own client and runtime, so no connection is carried over from one
  // activation to the next.
  const auto activate = [&](const std::string& invitation) -> unsigned {
    net::HttpRequest request(net::HttpMethod::post, (*server)->origin() + "/v1/activate");
    request.set_header("Content-Type", "application/json");
    request.set_body(activation_body(invitation));
    auto client = net::HttpClient::build({std::chrono::seconds(5), std::chrono::seconds(10)});
    if (!client) return 0;
    net::WorkerRuntime runtime;
    auto reply = runtime.run((*client)->send(std::move(request), 64 * 1024));
    return reply ? reply->status : 0;
  };
  // The sequence shows one use per invitation: the first works once and is then spent, the second
  // is untouched by that, and a name not in the options is refused.
  EXPECT_EQ(activate("first-invite"), 200u);
  EXPECT_EQ(activate("first-invite"), 401u);
  EXPECT_EQ(activate("second-invite"), 200u);
  EXPECT_EQ(activate("third-invite"), 401u);
  (*server)->stop();
  // The thread leaves `run()` after the stop and has to be joined before `server` is destroyed.
  serving.join();
}

}  // namespace
}  // namespace zb::test
