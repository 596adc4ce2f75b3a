// Chat creation: the exact request, each kind of server answer with the status the user sees,
// the stored conversation and its members, and a local store left alone by every failure.

#include "backend/conversations/chat_creation.hpp"
#include "delivery_test_support.hpp"
#include "net/scripted_replies.hpp"
#include "zb/store/conversations.hpp"

namespace zb::backend {
namespace {

using namespace zb::delivery::testing;

// A silent server fails a test in a moment rather than after 12 s.
constexpr net::HttpClientSettings kShortSettings{std::nullopt, std::chrono::milliseconds(1500)};

// These ids end in the given number. Number 1 is kOwnDevice in the fixture, so the peers start at
// 2 and differ from this device.
const Uuid kPeer = device_id(2);
const Uuid kMemberB = device_id(3);
const Uuid kConversation = conversation_id(7);
// 2026-01-02T03:04:05.678901Z; the stored time drops the microseconds.
constexpr std::string_view kCreatedAt = "2026-01-02T03:04:05.678901Z";
// 2026-01-02T00:00:00Z is 1,767,312,000 s after the epoch and 03:04:05 adds 11,045 s, which gives
// 1,767,323,045 s. The fraction .678901 is cut to 678 ms; rounding would give 679.
constexpr std::int64_t kCreatedAtMs = 1'767'323'045'678;

// Keeps every post in order instead of only the last, so that create can notice a worker that
// reports twice or not at all. Nothing locks the vector: create reads it only after the worker has
// returned.
class RecordedCreationResults : public ChatCreationResults {
 public:
  void post(ChatKind kind, ChatCreationResult result) override {
    posted.emplace_back(kind, std::move(result));
  }
  std::vector<std::pair<ChatKind, ChatCreationResult>> posted;
};

// Keeps order and repeats as given, since the tests compare the stored order and one of them lists
// a member twice. An empty list gives [].
std::string members_json(const std::vector<Uuid>& members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += fmt::format(R"({}"{}")", i == 0 ? "" : ",", members[i].to_string());
  }
  return out + "]";
}

// A creation reply as the server writes it.
std::string conversation_reply(std::string_view kind, const std::vector<Uuid>& members,
                               const Uuid& id = kConversation,
                               std::string_view created_at = kCreatedAt) {
  // Doubled braces come out as single ones. The member list goes in without quotes because it is
  // already a JSON array; kind and created_at go in unchecked, so a case can send "channel" or
  // "yesterday".
  return fmt::format(
      R"({{"conversation":{{"id":"{}","kind":"{}","member_device_ids":{},"created_at":"{}"}}}})",
      id.to_string(), kind, members_json(members), created_at);
}

class ChatCreationTest : public DeliveryTest {
 protected:
  ChatServer chat_server(std::string origin) const {
    return ChatServer{std::move(origin), "token-1", kShortSettings};
  }

  // Calls the worker for the kind and hands back the one result it posted, which must be there
  // when the call returns. A direct chat is asked for with kPeer, a group with kPeer and kMemberB
  // in that order.
  ChatCreationResult create(ChatKind kind, const std::string& origin,
                            std::string title = "Команда") {
    RecordedCreationResults results;
    if (kind == ChatKind::direct) {
      run_create_direct_worker(chat_server(origin), store_, std::move(title), kPeer, results);
    } else {
      run_create_group_worker(chat_server(origin), {kPeer, kMemberB}, std::move(title), store_,
                              results);
    }
    // EXPECT, because ASSERT works only in functions that return void.
    EXPECT_EQ(results.posted.size(), 1u);
    // Calling front on an empty vector is undefined, so a missing post becomes an error result
    // with an empty text, which equals none of the results the tests expect.
    if (results.posted.empty()) return std::string();
    EXPECT_EQ(results.posted.front().first, kind);
    return std::move(results.posted.front().second);
  }

  void answer(unsigned status, std::string body) {
    // The handler holds copies of status and body, because the server calls it after answer has
    // returned. Every request gets the same reply until the next call of answer.
    server_.set_handler([status, body](const ReceivedRequest&) { return json_reply(body, status); });
  }

  // Values come back as text: a missing peer reads "NULL", a time "1767323045678". The query asks
  // for no order, which is enough while a test holds at most one conversation.
  Rows stored_conversations() const {
    return rows("SELECT conversation_id, kind, title, peer_device_id, created_at_ms "
                "FROM local_conversations");
  }
  // In the order the store wrote them.
  Rows stored_members() const {
    return rows("SELECT conversation_id, device_id FROM local_conversation_members ORDER BY rowid");
  }

  // The test's own connection runs without foreign keys, so member rows do not go with their
  // conversation by themselves.
  void clear_conversations() const {
    execute(store_.path, "DELETE FROM local_conversation_members");
    execute(store_.path, "DELETE FROM local_conversations");
  }

  void expect_store_empty() const {
    EXPECT_EQ(stored_conversations(), Rows{});
    EXPECT_EQ(stored_members(), Rows{});
  }

  // As a member of the derived class it is built after pki_, whose loopback() it needs, and
  // destroyed before it. Until a test calls answer, requests get HTTP 500 with an empty body.
  LoopbackServer server_{pki_.loopback(), [](const ReceivedRequest&) { return json_reply("", 500); }};
};

// The title is sent only for a group, yet stored for both kinds. The replies list a member that
// was not asked for, and the group's come in another order, which shows that the stored members
// come from the reply and not from the request.
TEST_F(ChatCreationTest, SendsTheRequestAndStoresTheServersConversation) {
  struct Case {
    ChatKind kind;
    std::string expected_body;
    std::vector<Uuid> reply_members;
    std::string stored_peer;
    std::string status;
  };
  const std::string peer = kPeer.to_string();
  const std::string member_b = kMemberB.to_string();
  const std::vector<Case> cases = {
      // The title stays on this device; the server's member list is stored as it came.
      {ChatKind::direct,
       R"({"kind":"direct","member_device_ids":[")" + peer + R"("],"title":null})",
       {kOwnDevice, kPeer}, peer, "Прямой чат создан"},
      {ChatKind::group,
       R"({"kind":"group","member_device_ids":[")" + peer + R"(",")" + member_b +
           R"("],"title":"Команда"})",
       {kMemberB, kOwnDevice, kPeer}, "NULL", "Защищённая группа создана"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_body);
    const std::string kind = c.kind == ChatKind::direct ? "direct" : "group";
    // Both cases use the same conversation id, and the store keeps the peer of a conversation it
    // knows. A row left by the direct case would give the group kPeer where NULL is expected.
    clear_conversations();
    answer(200, conversation_reply(kind, c.reply_members));
    // The server keeps the requests of earlier cases, so the second case starts at 1 and must end
    // at 2.
    const std::size_t before = server_.requests().size();

    const ChatCreationResult result = create(c.kind, server_.origin());
    EXPECT_EQ(result, ChatCreationResult(kConversation));
    EXPECT_EQ(chat_creation_status(c.kind, result), c.status);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ReceivedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v2/conversations");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer token-1");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    // Compared as text, so the field order and the explicit null count too.
    EXPECT_EQ(sent.body, c.expected_body);

    const std::string id = kConversation.to_string();
    EXPECT_EQ(stored_conversations(),
              (Rows{{id, kind, "Команда", c.stored_peer, std::to_string(kCreatedAtMs)}}));
    Rows members;
    for (const Uuid& member : c.reply_members) members.push_back({id, member.to_string()});
    EXPECT_EQ(stored_members(), members);
  }
}

// Each answer is given to both kinds of request. 201 is a success just as 200 is, 409 is a failure
// although its body is a complete conversation, and a success status with an unreadable body gives
// one text for both kinds.
TEST_F(ChatCreationTest, EveryServerAnswerHasItsStatus) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string direct_result;  // empty: success
    std::string group_result;
  };
  const std::string bad_reply = "Некорректный ответ сервера";
  const std::vector<Case> cases = {
      {"created", 201, conversation_reply("direct", {kPeer}), "", ""},
      {"forbidden", 403, "", "Сервер отклонил создание чата: HTTP 403",
       "Сервер отклонил создание группы: HTTP 403"},
      {"conflict_with_a_body", 409, conversation_reply("direct", {kPeer}),
       "Сервер отклонил создание чата: HTTP 409", "Сервер отклонил создание группы: HTTP 409"},
      {"server_error", 500, "", "Сервер отклонил создание чата: HTTP 500",
       "Сервер отклонил создание группы: HTTP 500"},
      {"empty_200", 200, "", bad_reply, bad_reply},
      {"empty_204", 204, "", bad_reply, bad_reply},
      {"unknown_kind", 200, conversation_reply("channel", {kPeer}), bad_reply, bad_reply},
      {"no_conversation", 200, "{}", bad_reply, bad_reply},
      {"id_not_a_uuid", 200,
       R"({"conversation":{"id":"7","kind":"group","member_device_ids":[],"created_at":")" +
           std::string(kCreatedAt) + R"("}})",
       bad_reply, bad_reply},
      {"member_not_a_uuid", 200,
       R"({"conversation":{"id":")" + kConversation.to_string() +
           R"(","kind":"group","member_device_ids":["x"],"created_at":")" +
           std::string(kCreatedAt) + R"("}})",
       bad_reply, bad_reply},
      {"date_not_rfc3339", 200, conversation_reply("group", {kPeer}, kConversation, "yesterday"),
       bad_reply, bad_reply},
      {"trailing_text", 200, conversation_reply("group", {kPeer}) + "x", bad_reply, bad_reply},
  };
  for (const Case& c : cases) {
    for (const ChatKind kind : {ChatKind::direct, ChatKind::group}) {
      SCOPED_TRACE(c.name + (kind == ChatKind::direct ? " direct" : " group"));
      clear_conversations();
      answer(c.status, c.body);
      const ChatCreationResult result = create(kind, server_.origin());
      const std::string& expected = kind == ChatKind::direct ? c.direct_result : c.group_result;
      if (expected.empty()) {
        EXPECT_EQ(result, ChatCreationResult(kConversation));
        EXPECT_EQ(stored_conversations().size(), 1u);
        continue;
      }
      EXPECT_EQ(result, ChatCreationResult(expected));
      EXPECT_EQ(chat_creation_status(kind, result), expected);
      expect_store_empty();
    }
  }
}

// What decides is how far the reply got. Without a reply head there is no connection; after a head
// with status 200 a broken body is a bad reply; after 409 or 500 the status alone counts. The
// oversized bodies have 1,048,577 bytes, one more than 1 MiB.
TEST_F(ChatCreationTest, TransportFailuresTellNoConnectionFromABrokenReply) {
  struct Case {
    std::string name;
    std::optional<test::Script> script;  // none: nothing listens
    std::string expected;
  };
  const std::string complete = conversation_reply("direct", {kPeer});
  // The head of a reply and the first 20 bytes of its body.
  const auto head_and_part = [&](unsigned status) {
    // Content-Length promises the whole reply but only 20 bytes follow, so the client waits for
    // the rest until the connection closes or the time-out ends.
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, complete.size(),
                       complete.substr(0, 20));
  };
  const std::vector<Case> cases = {
      {"refused", std::nullopt, "Нет соединения с сервером"},
      {"no_tls_handshake", test::Script{std::nullopt, "", false}, "Нет соединения с сервером"},
      {"silent_after_request", test::Script{pki_.loopback(), "", true},
       "Нет соединения с сервером"},
      {"body_cut_short", test::Script{pki_.loopback(), head_and_part(200), false},
       "Некорректный ответ сервера"},
      {"body_over_the_limit",
       test::Script{pki_.loopback(), test::http_reply(200, std::string(1024 * 1024 + 1, ' ')),
                    false},
       "Некорректный ответ сервера"},
      // The time-out runs out while the body arrives: the server did answer.
      {"body_too_slow", test::Script{pki_.loopback(), head_and_part(200), true},
       "Некорректный ответ сервера"},
      // A refusal whose body breaks off is still the refusal its status stands for.
      {"refusal_cut_short", test::Script{pki_.loopback(), head_and_part(409), false},
       "Сервер отклонил создание группы: HTTP 409"},
      {"refusal_over_the_limit",
       test::Script{pki_.loopback(), test::http_reply(500, std::string(1024 * 1024 + 1, ' ')),
                    false},
       "Сервер отклонил создание группы: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if, so that the server is still running when create connects to it.
    std::unique_ptr<test::ScriptedServer> scripted;
    std::string origin = refused_origin();
    if (c.script) {
      scripted = std::make_unique<test::ScriptedServer>(*c.script);
      origin = test::origin_of(*scripted);
    }
    EXPECT_EQ(create(ChatKind::group, origin), ChatCreationResult(c.expected));
    expect_store_empty();
  }
}

// Kind and members are taken from the reply; title and peer come from the request, because the
// reply carries neither.
TEST_F(ChatCreationTest, TheReplyIsStoredEvenWhenItDiffersFromTheRequest) {
  // A direct request answered as a group is kept as a group, with the peer still recorded.
  answer(200, conversation_reply("group", {kMemberB}));
  EXPECT_EQ(create(ChatKind::direct, server_.origin(), "Контакт d0000000"),
            ChatCreationResult(kConversation));
  EXPECT_EQ(stored_conversations(), (Rows{{kConversation.to_string(), "group", "Контакт d0000000",
                                           kPeer.to_string(), std::to_string(kCreatedAtMs)}}));
  EXPECT_EQ(stored_members(), (Rows{{kConversation.to_string(), kMemberB.to_string()}}));
}

TEST_F(ChatCreationTest, AKnownConversationKeepsItsCreationTimeAndPeer) {
  const wire::Conversation earlier{kConversation, wire::ConversationKind::direct, {kPeer},
                                   wire::parse_datetime("2025-05-05T00:00:00Z", wire::DateTimeForm::strict).value()};
  ASSERT_TRUE(store::upsert_conversation(store_, earlier, "Старое", kPeer));
  answer(200, conversation_reply("group", {kMemberB, kOwnDevice}));

  // A group creation passes no peer, so the kPeer found below can only come from the earlier row.
  // Kind and title are replaced.
  EXPECT_EQ(create(ChatKind::group, server_.origin(), "Новое"), ChatCreationResult(kConversation));
  EXPECT_EQ(rows("SELECT kind, title, peer_device_id, created_at_ms FROM local_conversations"),
            (Rows{{"group", "Новое", kPeer.to_string(),
                   std::to_string(earlier.created_at.unix_ms())}}));
  // The member list is replaced, not merged: kPeer is gone from it, though still recorded as the
  // peer.
  EXPECT_EQ(stored_members(), (Rows{{kConversation.to_string(), kMemberB.to_string()},
                                    {kConversation.to_string(), kOwnDevice.to_string()}}));
}

TEST_F(ChatCreationTest, AStoreThatRefusesLeavesNothingBehind) {
  // A member listed twice breaks the member table's key: the whole transaction rolls back.
  answer(200, conversation_reply("direct", {kPeer, kPeer}));
  EXPECT_EQ(create(ChatKind::direct, server_.origin()),
            ChatCreationResult(std::string("Не удалось сохранить чат")));
  expect_store_empty();

  // The server accepted, but the database cannot be opened.
  answer(200, conversation_reply("group", {kPeer}));
  const store::LocalStore stored = store_;
  // SQLite creates a missing file but not a missing folder, so opening this path fails.
  store_.path = folder_.path() / "missing" / "client.sqlite3";
  EXPECT_EQ(create(ChatKind::group, server_.origin()),
            ChatCreationResult(std::string("Не удалось сохранить группу")));
  // The table checks read through store_.path, so the real path has to be back before them.
  store_ = stored;
  expect_store_empty();
}

// The title is checked before the request; otherwise the server would hold a conversation that
// this device could not store. The user sees the same text as for a failed save. 128 letters pass,
// 129 do not.
TEST_F(ChatCreationTest, ATitleTheStoreWouldRefuseIsNeverSentToTheServer) {
  answer(200, conversation_reply("group", {kPeer}));
  const std::string longest(128, 'a');
  EXPECT_EQ(create(ChatKind::group, server_.origin(), longest + "b"),
            ChatCreationResult(std::string("Не удалось сохранить группу")));
  EXPECT_EQ(create(ChatKind::direct, server_.origin(), longest + "b"),
            ChatCreationResult(std::string("Не удалось сохранить чат")));
  EXPECT_TRUE(server_.requests().empty());
  expect_store_empty();

  EXPECT_EQ(create(ChatKind::group, server_.origin(), longest), ChatCreationResult(kConversation));
  // Counts the whole test: the two refused titles added nothing.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace zb::backend
