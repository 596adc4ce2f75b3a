// The devserver hands out tokens, refresh tokens, invitations and link capabilities, but keeps
// only their hashes and writes none of them to its log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "devserver/messaging_api.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/net/runtime.hpp"
#include "zb/net/websocket.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects secrets as the server hands them out, uses several of them in requests, then stops the
// server and searches its log and its raw database bytes for each one.
TEST(DevserverSecrets, NoTokenOrCapabilityReachesTheLogOrTheDatabase) {
  auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  DevserverProcess& server = **started;
  std::vector<std::string> secrets;

  auto invitation = create_invitation(server);
  ASSERT_TRUE(invitation);
  secrets.push_back(*invitation);
  auto activation =
      post(server, "/v1/activate", wire::write_activate_request({*invitation, "Alice", {}}));
  ASSERT_TRUE(activation);
  auto activated = wire::read<wire::ActivateResponse>(activation->body);
  ASSERT_TRUE(activated) << activation->body;
  secrets.push_back(activated->access_token);

  auto minted = mint_session(server);
  ASSERT_TRUE(minted);
  secrets.push_back(minted->access_token);
  // The minted pair stays in the list after the refresh below replaces it, so both the old and the
  // new tokens are searched for.
  secrets.push_back(minted->refresh_token);
  auto refresh = post(server, "/v2/sessions/refresh",
                      R"({"refresh_token":")" + minted->refresh_token + R"("})");
  ASSERT_TRUE(refresh);
  auto refreshed = wire::read<wire::RefreshedSession>(refresh->body);
  ASSERT_TRUE(refreshed) << refresh->body;
  secrets.push_back(refreshed->access_token);
  secrets.push_back(refreshed->refresh_token);
  // This hook takes the token in its body, one more way for it to reach the log. Only the arrival
  // of a response is checked, not its status.
  ASSERT_TRUE(post(server, "/test-hooks/sessions/expire",
                   R"({"token":")" + refreshed->access_token + R"("})"));

  auto link = seed_link(server, minted->device_id);
  ASSERT_TRUE(link);
  secrets.push_back(link->capability);
  // The capability travels in a header here. The 200 expected below shows that the server accepted
  // the request that carried it.
  auto relayed = call(server, {net::HttpMethod::post,
                               "/v2/device-links/" + link->link_id.to_string() + "/noise",
                               R"({"sender_role":"target","frame_sequence":1,"frame":"AQ"})",
                               std::nullopt,
                               {{"x-link-capability", link->capability}}});
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200u) << relayed->body;

  // Stopping comes first, so that the files and the log are read when the server no longer writes
  // to them.
  auto stopped = server.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(server.data_dir())) {
    // The prefix also matches SQLite's side files, such as devserver.sqlite3-wal, where recent
    // rows may sit.
    if (entry.path().filename().string().starts_with("devserver.sqlite3")) {
      stored += read_text_file(entry.path());
    }
  }
  // Guards the searches below: with an empty `stored`, every "does not contain" check would pass
  // without proving anything.
  ASSERT_THAT(stored, HasSubstr(minted->account_id.to_string())) << "the database was read";
  const std::string log = server.log() + server.output();
  // The same guard for the log, using a line that one of the requests above must have produced.
  ASSERT_THAT(log, HasSubstr("POST /v2/sessions/refresh -> 200"));
  for (const std::string& secret : secrets) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(stored, Not(HasSubstr(secret)));
  }
}

// Runs a message from sender to reader, with sync, ack and two socket attempts, then searches the
// log alone, not the database, for tokens and content.
TEST(DevserverSecrets, MessagingLeavesOnlyMethodsPathsAndStatusesInTheLog) {
  auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  DevserverProcess& server = **started;
  SeededRandom random(41);
  auto sender = ready_device(server, random);
  auto reader = ready_device(server, random);
  ASSERT_TRUE(sender && reader);
  auto conversation = create_conversation(server, *sender, "group", {reader->session.device_id},
                                          "Quiet title");
  ASSERT_TRUE(conversation);
  auto rosters = current_rosters(server, *sender, *conversation);
  ASSERT_TRUE(rosters);
  // A distinctive text, so that a match in the log points to the event's payload.
  const std::string ciphertext = "c2VjcmV0LWNpcGhlcnRleHQ";
  const Uuid event = Uuid::parse("e0000000-0000-4000-8000-000000000009").value();
  auto sent = post(server, "/v2/events",
                   event_body(event, *conversation, {{reader->session.device_id, ciphertext}},
                              rosters_json(*rosters)),
                   sender->session.access_token);
  ASSERT_TRUE(sent && sent->status == 200);
  auto page = get(server, "/v2/sync?limit=250", reader->session.access_token);
  ASSERT_TRUE(page && page->status == 200);
  auto read = wire::read<wire::SyncV2Response>(page->body);
  ASSERT_TRUE(read);
  // Sends back the cursor of the page just read, so that a request body with a cursor passes
  // through the server as well.
  ASSERT_TRUE(post(server, "/v2/sync/ack", R"({"cursor":")" + read->next_cursor + R"("})",
                   reader->session.access_token));
  // A push socket opened with the reader's token, and one refused for a made-up token.
  auto websockets = net::WebSocketClient::build({std::chrono::seconds(5), 4096});
  ASSERT_TRUE(websockets);
  std::string url = server.origin();
  url.replace(0, std::string_view("https").size(), "wss");
  net::WorkerRuntime runtime;
  ASSERT_TRUE(runtime.run((*websockets)->connect(
      url + "/v2/ws", {net::bearer_header(reader->session.access_token)})));
  // The refusal must come from the server's token check, which the 401 line expected in the log
  // confirms.
  ASSERT_FALSE(runtime.run((*websockets)->connect(url + "/v2/ws",
                                                  {net::bearer_header("made-up-token-1234")})));

  ASSERT_TRUE(server.stop());
  const std::string log = server.log() + server.output();
  ASSERT_THAT(log, HasSubstr("POST /v2/events -> 200"));
  ASSERT_THAT(log, HasSubstr("WebSocket /v2/ws -> 401"));
  // The key bundle is public and the title is no credential, yet both count as content that the
  // log must not show.
  for (const std::string& secret :
       {sender->session.access_token, reader->session.access_token, std::string("made-up-token-1234"),
        ciphertext, std::string("Quiet title"),
        crypto::encode_public_key_bundle(reader->state)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zb::test
