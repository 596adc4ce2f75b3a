// The devserver hands out tokens, refresh tokens, invitations and link capabilities, but keeps
// only their hashes and writes none of them to its log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "devserver/devserver_api.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  secrets.push_back(minted->refresh_token);
  auto refresh = post(server, "/v2/sessions/refresh",
                      R"({"refresh_token":")" + minted->refresh_token + R"("})");
  ASSERT_TRUE(refresh);
  auto refreshed = wire::read<wire::RefreshedSession>(refresh->body);
  ASSERT_TRUE(refreshed) << refresh->body;
  secrets.push_back(refreshed->access_token);
  secrets.push_back(refreshed->refresh_token);
  ASSERT_TRUE(post(server, "/test-hooks/sessions/expire",
                   R"({"token":")" + refreshed->access_token + R"("})"));

  auto link = seed_link(server, minted->device_id);
  ASSERT_TRUE(link);
  secrets.push_back(link->capability);
  auto relayed = call(server, {net::HttpMethod::post,
                               "/v2/device-links/" + link->link_id.to_string() + "/noise",
                               R"({"sender_role":"target","frame_sequence":1,"frame":"AQ"})",
                               std::nullopt,
                               {{"x-link-capability", link->capability}}});
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200u) << relayed->body;

  auto stopped = server.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(server.data_dir())) {
    if (entry.path().filename().string().starts_with("devserver.sqlite3")) {
      stored += read_text_file(entry.path());
    }
  }
  ASSERT_THAT(stored, HasSubstr(minted->account_id.to_string())) << "the database was read";
  const std::string log = server.log() + server.output();
  ASSERT_THAT(log, HasSubstr("POST /v2/sessions/refresh -> 200"));
  for (const std::string& secret : secrets) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(stored, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zb::test
