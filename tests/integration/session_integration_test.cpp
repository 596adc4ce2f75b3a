// The client's session calls against the devserver: activation with a one-time invitation,
// refreshing a minted session before and after its tokens expire, two refreshes at once, the
// reachability probe and the presence query.

#include <gmock/gmock.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "integration_fixture.hpp"
#include "zb/net/activation.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/net/reachability.hpp"
#include "zb/net/session_refresh.hpp"
#include "zb/store/local_account.hpp"

namespace integration_test {
namespace {

namespace asio = boost::asio;

// The local account row written as the client writes it: into the store at the given path.
Status write_local_account(const std::filesystem::path& db_path, const Uuid& user_id,
                           const Uuid& device_id, std::string_view display_name) {
  // Both the failure to open the store and the failure to save the row go back as the returned
  // Status, so a caller sees either one the same way.
  auto store = store::open_local_store(db_path);
  if (!store) return std::unexpected(std::move(store.error()));
  return store::save_local_account(*store, {user_id, device_id, std::string(display_name)});
}

// The leading 1 is the session's version, which a renewed session is also expected to carry. Both
// expiry times come along, so the result can be compared whole with what the credential store
// gives back.
wire::StoredSession stored_session_of(const MintedSession& minted) {
  return {1, minted.access_token, minted.refresh_token, minted.access_expires_at,
          minted.refresh_expires_at};
}

// GoogleTest builds a new fixture for each test, so the credentials start afresh every time.
// Within one test, every activation and refresh works on the same credential store and the same
// database path.
class SessionIntegration : public IntegrationTest {
 protected:
  // Runs the client's own activation call with the in-memory credentials and write_local_account
  // as its account writer. A second call in one test aims at the same store and database, which is
  // how a refused attempt can be checked for leftovers.
  Result<net::ActivationResult> activate(const std::string& invitation, std::string name) {
    return run(net::activate_with_invitation(
        {std::move(name), invitation, db_path()},
        {server->origin(), credentials, SystemRandom::instance(), write_local_account}));
  }
  std::filesystem::path db_path() const { return folder.path() / "client.db"; }

  // Whether the server lets `access_token` ask for `device_id`'s presence.
  bool token_accepted(const std::string& access_token, const Uuid& device_id) {
    // Any error reads as false, not only a refused token, so a false result says most beside a
    // true one for the same device.
    return run(net::fetch_peer_presence(server->origin(), access_token, device_id)).has_value();
  }

  // Makes the server treat one token as expired, be it an access or a refresh token. The token is
  // pasted into the JSON unescaped, so it must hold no quote or backslash. An answer other than
  // 200 fails with the reply's body as the message.
  Status expire(const std::string& token) {
    auto reply = post(*server, "/test-hooks/sessions/expire", R"({"token":")" + token + R"("})");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != 200) return fail(reply->body);
    return {};
  }

  test::MemoryCredentialStore credentials;
};

TEST_F(SessionIntegration, AnInvitationActivatesOneDeviceAndIsThenRefused) {
  auto invitation = create_invitation(*server);
  ASSERT_TRUE(invitation) << outcome(invitation);

  auto activated = activate(*invitation, "Alice");
  ASSERT_TRUE(activated) << outcome(activated);
  // The streamed message is evaluated only when the expectation fails, that is, when there is a
  // warning to dereference.
  EXPECT_FALSE(activated->warning.has_value()) << *activated->warning;
  EXPECT_EQ(activated->display_name, "Alice");
  EXPECT_NE(activated->user_id, activated->device_id);

  auto stored = net::load_stored_session(credentials);
  ASSERT_TRUE(stored) << outcome(stored);
  // An activated session is stored without expiry times, unlike the minted ones in the refresh
  // tests.
  EXPECT_EQ(*stored, (wire::StoredSession{1, activated->access_token, "", std::nullopt, std::nullopt}));
  auto account = store::load_local_account(store::LocalStore{db_path()});
  // The first check is that the load succeeded, the second that a row was found; the double
  // dereference below relies on both.
  ASSERT_TRUE(account && *account) << "no local account row";
  EXPECT_EQ(**account, (store::LocalAccount{activated->user_id, activated->device_id, "Alice"}));
  EXPECT_TRUE(token_accepted(activated->access_token, activated->device_id));

  // The raw stored text is kept so that the refused attempt can be shown to leave it unchanged,
  // character for character.
  const auto stored_text = credentials.value(net::kSessionAccount);
  // The different name makes an overwritten account row visible: the row must still say Alice
  // afterwards.
  auto again = activate(*invitation, "Mallory");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), net::kActivationInvitationRefused);
  EXPECT_EQ(credentials.value(net::kSessionAccount), stored_text);
  auto unchanged = store::load_local_account(store::LocalStore{db_path()});
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->display_name, "Alice");
}

// Whichever token has expired, the refresh token still buys one new pair, after which the old
// tokens are spent and the new ones work; an expired refresh token buys nothing.
TEST_F(SessionIntegration, RefreshRotatesTheTokensUntilTheRefreshTokenExpires) {
  enum class Expired { nothing, access_token };
  struct Case {
    std::string name;
    Expired expired;
  };
  // An expired refresh token is not a row here because its outcome is the opposite; it is tried
  // after the loop.
  const std::vector<Case> cases = {{"before expiry", Expired::nothing},
                                   {"after the access token expired", Expired::access_token}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own session, since the refresh below spends the tokens of the one
    // before.
    auto minted = mint_session(*server);
    ASSERT_TRUE(minted) << outcome(minted);
    if (c.expired == Expired::access_token) {
      ASSERT_TRUE(expire(minted->access_token));
      // Confirms that the expiry took hold; otherwise this case would merely repeat the first.
      ASSERT_FALSE(token_accepted(minted->access_token, minted->device_id));
    }
    ASSERT_TRUE(net::save_stored_session(credentials, stored_session_of(*minted)));

    auto renewed = run(net::refresh_device_session(credentials, server->origin(), stored_session_of(*minted)));
    ASSERT_TRUE(renewed) << outcome(renewed);
    EXPECT_EQ(renewed->version, 1);
    EXPECT_NE(renewed->access_token, minted->access_token);
    EXPECT_NE(renewed->refresh_token, minted->refresh_token);
    ASSERT_TRUE(renewed->access_expires_at && renewed->refresh_expires_at);
    auto stored = net::load_stored_session(credentials);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *renewed);

    EXPECT_TRUE(token_accepted(renewed->access_token, minted->device_id));
    // In the first case the old access token had not expired, so it is the rotation that ends it.
    EXPECT_FALSE(token_accepted(minted->access_token, minted->device_id));
    // This call takes the token directly and not the credential store, so the old refresh token
    // can be tried after its replacement was saved. Its error is the bare phrase, while
    // refresh_device_session puts kSessionRefreshFailed in front.
    auto spent = run(net::request_session_refresh(server->origin(), minted->refresh_token));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().to_string(), net::kRefreshRejected);
  }

  auto minted = mint_session(*server);
  ASSERT_TRUE(minted);
  ASSERT_TRUE(expire(minted->refresh_token));
  ASSERT_TRUE(net::save_stored_session(credentials, stored_session_of(*minted)));
  auto refused = run(net::refresh_device_session(credentials, server->origin(), stored_session_of(*minted)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            std::string(net::kSessionRefreshFailed) + std::string(net::kRefreshRejected));
  auto stored = net::load_stored_session(credentials);
  ASSERT_TRUE(stored);
  // A refused refresh must leave the stored session as it was.
  EXPECT_EQ(*stored, stored_session_of(*minted));
}

TEST_F(SessionIntegration, TwoRefreshesAtOnceSendOneRequest) {
  auto minted = mint_session(*server);
  ASSERT_TRUE(minted) << outcome(minted);
  const wire::StoredSession session = stored_session_of(*minted);
  ASSERT_TRUE(net::save_stored_session(credentials, session));

  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both refreshes concurrently and resumes when both are done. A refused
  // refresh is an ordinary Result value, not an exception, so it does not cancel the other. The
  // coroutine reads its captures by reference, so it has to finish while these locals live, as it
  // does inside run.
  auto both = [&]() -> asio::awaitable<Result<std::pair<wire::StoredSession, wire::StoredSession>>> {
    auto [first, second] =
        co_await (net::refresh_device_session(credentials, server->origin(), session) &&
                  net::refresh_device_session(credentials, server->origin(), session));
    if (!first) co_return std::unexpected(first.error());
    if (!second) co_return std::unexpected(second.error());
    co_return std::pair{*first, *second};
  };
  auto renewed = run(both());
  ASSERT_TRUE(renewed) << outcome(renewed);
  EXPECT_EQ(renewed->first, renewed->second);
  EXPECT_NE(renewed->first.refresh_token, minted->refresh_token);

  EXPECT_EQ(answered("POST /v2/sessions/refresh", 200), 1u);
  // A second request with the same refresh token would have been refused as spent, so a 401 here
  // would reveal it even though only one 200 was counted.
  EXPECT_EQ(answered("POST /v2/sessions/refresh", 401), 0u);
  // The one rotation is the one stored: its refresh token is still unspent.
  auto next = run(net::request_session_refresh(server->origin(), renewed->first.refresh_token));
  // This spends the new token with another successful refresh, so it has to come after the
  // requests are counted.
  EXPECT_TRUE(next) << outcome(next);
}

TEST_F(SessionIntegration, TheProbeAndThePresenceQueryReadTheServer) {
  auto reachable = run(net::probe_server_health(server->origin()));
  ASSERT_TRUE(reachable) << outcome(reachable);
  // The Result tells whether the probe ran, the bool inside it what the probe found.
  EXPECT_TRUE(*reachable);

  auto asker = mint_session(*server);
  ASSERT_TRUE(asker);
  // A device of the asker's own account, one of those whose presence it may ask for.
  auto peer = mint_session(*server, "?account_id=" + asker->account_id.to_string());
  ASSERT_TRUE(peer);
  auto presence = run(net::fetch_peer_presence(server->origin(), asker->access_token, peer->device_id));
  ASSERT_TRUE(presence) << outcome(presence);
  const wire::Value* online = presence->find("online");
  const wire::Value* last_seen = presence->find("last_seen_ms");
  ASSERT_TRUE(online && last_seen);
  // Only the type is checked; whether the peer counts as online is left open.
  EXPECT_NE(online->get_if<bool>(), nullptr);
  ASSERT_NE(last_seen->get_if<std::uint64_t>(), nullptr);
  EXPECT_LE(static_cast<std::int64_t>(*last_seen->get_if<std::uint64_t>()), now_ms());

  struct Case {
    std::string name;
    std::string token;
    Uuid device_id;
    std::string error;
  };
  // Each row has one wrong part: a bad token with a real device, then a good token with a random
  // device. The expected status can thus be put down to that part.
  const std::vector<Case> cases = {
      {"unknown token", "not-a-token", peer->device_id, "HTTP 401"},
      {"unknown device", asker->access_token, Uuid::random(SystemRandom::instance()), "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run(net::fetch_peer_presence(server->origin(), c.token, c.device_id));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr(c.error));
  }

  // Stopping the server comes last because everything above needs it. The probe must then return
  // an error, not a value of false, since the check looks at the Result itself.
  ASSERT_TRUE(server->stop());
  EXPECT_FALSE(run(net::probe_server_health(server->origin())));
}

}  // namespace
}  // namespace integration_test
