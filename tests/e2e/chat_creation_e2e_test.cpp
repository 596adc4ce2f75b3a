// Chat creation against the real devserver: a direct chat and a group are created by the
// backend's tasks and stored with the server's member lists.

#include <gtest/gtest.h>

#include "backend/conversations/chat_creation.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/net/runtime.hpp"
#include "store/store_test_support.hpp"

namespace zb::e2e {
namespace {

using store::testing::query;
using store::testing::Rows;

// Alice creates both chats on one server and in one local store, so each check selects its rows by
// the new conversation id. A case passes when the status text, the conversation row, the member
// rows and the server's own list agree with the expected values written beside it.
TEST(ChatCreationOnTheDevserver, DirectChatsAndGroupsAreStoredAsTheServerCreatedThem) {
  auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  test::DevserverProcess& server = **started;
  SeededRandom random(5);
  auto alice = set_up_account(server, "Alice", random);
  auto bob = set_up_account(server, "Bob", random);
  auto carol = set_up_account(server, "Carol", random);
  ASSERT_TRUE(alice && bob && carol) << (alice ? "" : alice.error().to_string());

  struct Case {
    backend::ChatKind kind;
    std::vector<Uuid> named;
    std::string title;
    std::string stored_kind;
    std::string stored_peer;
    std::vector<Uuid> members;  // as the server lists them: the named, then the creator's
    std::string status;
  };
  std::vector<Uuid> group = {bob->device_id, carol->device_id};
  // The device ids are known only at run time, so sorting fixes which comes first. The group case
  // expects group[0] before group[1] and compares the member rows in order, so unsorted ids could
  // fail it from run to run.
  std::ranges::sort(group);
  const std::vector<Case> cases = {
      {backend::ChatKind::direct, {bob->device_id}, "Bob", "direct", bob->device_id.to_string(),
       {bob->device_id, alice->device_id}, "Прямой чат создан"},
      {backend::ChatKind::group, group, "Team", "group", "NULL",
       {group[0], group[1], alice->device_id}, "Защищённая группа создана"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const backend::ChatServer chat_server{server.origin(), alice->access_token};
    net::WorkerRuntime runtime;
    // The lambda's captures live in a temporary closure that lasts until the end of this
    // statement. The task has to finish inside the same statement; an awaitable kept for later
    // would refer to a closure that is gone.
    auto result = runtime.run([&]() -> boost::asio::awaitable<Result<backend::ChatCreationResult>> {
      if (c.kind == backend::ChatKind::direct) {
        co_return co_await backend::create_direct_chat(chat_server, alice->store, c.title,
                                                       c.named.front());
      }
      co_return co_await backend::create_group_chat(chat_server, c.named, c.title, alice->store);
    }());
    // This only shows that the task came back with a value. That value may still be something
    // other than an id, which the status text and the get_if below find out.
    ASSERT_TRUE(result);
    EXPECT_EQ(backend::chat_creation_status(c.kind, *result), c.status);
    const Uuid* id = std::get_if<Uuid>(&*result);
    ASSERT_NE(id, nullptr);
    const std::string conversation = id->to_string();
    EXPECT_EQ(query(alice->store.path,
                    "SELECT kind, title, peer_device_id FROM local_conversations"
                    " WHERE conversation_id = '" + conversation + "'"),
              (Rows{{c.stored_kind, c.title, c.stored_peer}}));
    Rows members;
    for (const Uuid& member : c.members) members.push_back({member.to_string()});
    EXPECT_EQ(query(alice->store.path, "SELECT device_id FROM local_conversation_members"
                                       " WHERE conversation_id = '" + conversation +
                                           "' ORDER BY rowid"),
              members);
    // Every member finds it in its own conversation list.
    for (const E2eAccount* member : {&*bob, &*carol}) {
      // Carol is not a member of the direct chat, so that case looks only at Bob's list; the group
      // case looks at both. Alice's server list is not read in either case.
      if (std::ranges::find(c.members, member->device_id) == c.members.end()) continue;
      auto listed = test::get(server, "/v2/conversations", member->access_token);
      ASSERT_TRUE(listed && listed->status == 200);
      EXPECT_NE(listed->body.find(conversation), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zb::e2e
