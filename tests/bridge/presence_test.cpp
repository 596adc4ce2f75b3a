// The selected peer's presence on the devserver: the answers as the chat header shows them,
// the checks made before asking, one request at a time, and a change of peer, which shows the
// status as unknown at once, asks about the new peer as soon as it may and never shows an
// answer about another one.

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "support/temp_dir.hpp"

namespace zb::bridge {
namespace {

using test::q;

constexpr std::int64_t kNow = 1'797'328'800'000;  // 2026-12-15T10:00:00Z
const QString kShownBefore = QStringLiteral("—");

class PresenceTest : public test::DevserverSuite {
 protected:
  void SetUp() override {
    auto environment = test::test_environment(std::make_shared<test::MemoryCredentialStore>());
    environment.server_origin = server_->origin();
    environment.wall_clock = &clock_;
    install_backend_environment(environment);
    auto asker = test::mint_session(*server_);
    ASSERT_TRUE(asker) << asker.error().to_string();
    // Devices of the asker's own account, whose presence it may ask for.
    for (auto* peer : {&peer_, &other_peer_}) {
      auto minted = test::mint_session(*server_, "?account_id=" + asker->account_id.to_string());
      ASSERT_TRUE(minted) << minted.error().to_string();
      *peer = minted->device_id;
    }
    backend_.emplace();
    select(peer_);  // before the session, so that nothing is asked yet
    backend_->backend_state().access_token = asker->access_token;
  }

  void select(const Uuid& peer) { backend_->setSelected_peer_id(q(peer.to_string())); }

  static std::string presence_path(const Uuid& peer) {
    return "/v2/devices/" + peer.to_string() + "/presence";
  }

  // Plans the next answer to `peer`'s presence: `query` of the next-response hook.
  void plan(const Uuid& peer, const std::string& query) {
    const auto planned = test::post(
        *server_, "/test-hooks/next-response?path=" + presence_path(peer) + "&" + query, "");
    ASSERT_TRUE(planned && planned->status == 200) << (planned ? planned->body : "no answer");
  }
  static std::string body_query(std::string_view body) {
    const QByteArray encoded =
        QByteArray(body.data(), static_cast<qsizetype>(body.size())).toPercentEncoding();
    return "body=" + encoded.toStdString();
  }

  // How many presence requests for `peer` the server answered.
  static std::size_t asked(const Uuid& peer) {
    const std::string line = "GET " + presence_path(peer) + " -> ";
    const std::string log = server_->log();
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  // Shows a mark, refreshes and waits for the answer to replace it.
  bool refresh_shows(bool online, const char* text) {
    backend_->setPeer_online(!online);
    backend_->setPeer_presence(kShownBefore);
    backend_->refresh_presence();
    const bool answered = test::spin_until([&] {
      return !backend_->backend_state().presence_request &&
             backend_->peer_presence() != kShownBefore;
    });
    EXPECT_EQ(backend_->peer_presence(), q(text));
    EXPECT_EQ(backend_->peer_online(), online);
    return answered;
  }

  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  ManualClock clock_{kNow};
  Uuid peer_;
  Uuid other_peer_;
  std::optional<ChatBackend> backend_;
};

TEST_F(PresenceTest, AnswersAsTheHeaderShowsThem) {
  EXPECT_TRUE(refresh_shows(true, "в сети")) << "a device that was just seen";

  struct Case {
    const char* name;
    std::string plan;
    bool online;
    const char* shown;
  };
  const std::string hour_ago = std::to_string(kNow - 3'600'000);
  const std::vector<Case> cases = {
      {"online", body_query(R"({"online":true,"last_seen_ms":0})"), true, "в сети"},
      {"last seen 0", body_query(R"({"online":false,"last_seen_ms":0})"), false, "не в сети"},
      {"last seen negative", body_query(R"({"online":false,"last_seen_ms":-5})"), false,
       "не в сети"},
      {"last seen a fraction", body_query(R"({"online":false,"last_seen_ms":1.5})"), false,
       "не в сети"},
      {"last seen past 64 bits",
       body_query(R"({"online":false,"last_seen_ms":18446744073709551615})"), false,
       "не в сети"},
      {"no last seen", body_query(R"({"online":false})"), false, "не в сети"},
      {"online as a text", body_query(R"({"online":"true"})"), false, "не в сети"},
      {"no object", body_query("[]"), false, "не в сети"},
      {"last seen an hour ago", body_query(R"({"online":false,"last_seen_ms":)" + hour_ago + "}"),
       false, "был(а) в сети 1 час назад"},
      {"online as a number", body_query(R"({"online":1,"last_seen_ms":)" + hour_ago + "}"), false,
       "был(а) в сети 1 час назад"},
      {"server error", "status=500", false, "статус недоступен"},
      {"not JSON", body_query("online"), false, "статус недоступен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(peer_, c.plan);
    EXPECT_TRUE(refresh_shows(c.online, c.shown));
  }
  // An unknown device is refused by the server.
  select(Uuid::random(SystemRandom::instance()));
  EXPECT_TRUE(refresh_shows(false, "статус недоступен"));
}

TEST_F(PresenceTest, WithoutAPeerToAskAboutNothingIsAsked) {
  const std::size_t before = asked(peer_);
  ASSERT_EQ(before, 0u);
  for (const char* selected : {"", "not-a-device", " 33333333-3333-4333-8333-333333333333"}) {
    SCOPED_TRACE(selected);
    backend_->setSelected_peer_id(q(selected));
    backend_->setPeer_online(true);
    backend_->setPeer_presence(kShownBefore);
    backend_->refresh_presence();
    EXPECT_EQ(backend_->peer_presence(), q("Статус неизвестен"));
    EXPECT_FALSE(backend_->peer_online());
    EXPECT_FALSE(backend_->backend_state().presence_request);
  }
  // Without a session not even the unknown status is shown.
  backend_->backend_state().access_token.reset();
  select(peer_);
  backend_->setPeer_presence(kShownBefore);
  backend_->refresh_presence();
  EXPECT_EQ(backend_->peer_presence(), kShownBefore);
  EXPECT_FALSE(backend_->backend_state().presence_request);
  EXPECT_EQ(asked(peer_), before);
}

TEST_F(PresenceTest, AChangeOfPeerShowsOnlyTheNewPeersState) {
  // The first peer's answer is slow and says "не в сети"; the second peer, just seen, is
  // "в сети" by the server's own answer.
  const std::string slow_offline =
      "delay_ms=500&" + body_query(R"({"online":false,"last_seen_ms":0})");
  struct Case {
    const char* name;
    bool first_in_flight;
    bool back_to_first;  // the user returns before the slow answer comes
    const char* shown;
    std::size_t second_asked;
  };
  const std::vector<Case> cases = {
      {"while the first peer's slow request runs", true, false, "в сети", 1},
      {"with nothing in flight", false, false, "в сети", 1},
      {"and back while the request runs", true, true, "не в сети", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t first_before = asked(peer_);
    const std::size_t second_before = asked(other_peer_);
    if (c.first_in_flight) {
      plan(peer_, slow_offline);
      backend_->refresh_presence();
      ASSERT_TRUE(backend_->backend_state().presence_request);
    }
    std::vector<QString> shown;
    const auto watch = QObject::connect(&*backend_, &ChatBackend::peer_presenceChanged,
                                        [&] { shown.push_back(backend_->peer_presence()); });
    backend_->setPeer_online(true);
    select(other_peer_);
    // At once: nothing is known about the new peer yet.
    EXPECT_EQ(backend_->peer_presence(), q("Статус неизвестен"));
    EXPECT_FALSE(backend_->peer_online());
    if (c.back_to_first) select(peer_);
    ASSERT_TRUE(test::spin_until([&] {
      return !backend_->backend_state().presence_request && backend_->peer_presence() == q(c.shown);
    })) << backend_->peer_presence().toStdString();
    QObject::disconnect(watch);
    EXPECT_EQ(asked(other_peer_) - second_before, c.second_asked);
    EXPECT_EQ(asked(peer_) - first_before, c.first_in_flight ? 1u : 0u);
    if (!c.back_to_first) {
      EXPECT_EQ(std::ranges::count(shown, q("не в сети")), 0) << "the first peer's state was shown";
    }
    // Back to the first peer for the next case, once its own request has ended.
    select(peer_);
    ASSERT_TRUE(test::spin_until([&] { return !backend_->backend_state().presence_request; }));
  }
}

TEST_F(PresenceTest, ACallWhileARequestRunsSendsNothing) {
  plan(peer_, "delay_ms=400&" + body_query(R"({"online":false,"last_seen_ms":0})"));
  backend_->setPeer_presence(kShownBefore);
  for (int call = 0; call < 5; ++call) backend_->refresh_presence();
  ASSERT_TRUE(test::spin_until([&] { return !backend_->backend_state().presence_request; }));
  EXPECT_EQ(backend_->peer_presence(), q("не в сети"));
  EXPECT_EQ(asked(peer_), 1u);
  // Once it ended, the next call asks again.
  EXPECT_TRUE(refresh_shows(true, "в сети"));
  EXPECT_EQ(asked(peer_), 2u);
}

}  // namespace
}  // namespace zb::bridge
