// Direct chats and groups created on the devserver through the bridge: each new conversation
// is recorded and selected, a refusal of the server shows its status, and a title too long for
// the local store never reaches the server.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <string>

#include "bridge/activated_device_suite.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"

namespace zb::bridge {
namespace {

using test::q;

class ChatCreationE2eTest : public test::ActivatedDeviceSuite {
 protected:
  ChatCreationE2eTest() : ActivatedDeviceSuite(51) {}

  // Runs `action` and waits until no long operation runs; the status it ended with.
  static std::string after(ChatBackend& backend, const std::function<void()>& action) {
    action();
    EXPECT_TRUE(backend.busy());
    EXPECT_TRUE(test::spin_until([&] { return !backend.busy(); }, std::chrono::seconds(20)));
    return backend.status().toStdString();
  }
};

TEST_F(ChatCreationE2eTest, CreatesSelectsAndReportsTheServersRefusal) {
  ChatBackend backend;
  ASSERT_TRUE(backend.backend_state().access_token);
  auto bob = e2e::set_up_account(*server_, "Боб", random_);
  ASSERT_TRUE(bob) << bob.error().to_string();
  auto carol = e2e::set_up_account(*server_, "Кэрол", random_);
  ASSERT_TRUE(carol) << carol.error().to_string();
  const std::string bob_id = bob->device_id.to_string();
  const std::string carol_id = carol->device_id.to_string();

  EXPECT_EQ(after(backend, [&] { backend.create_direct(q(bob_id), QString()); }),
            "Прямой чат создан");
  EXPECT_EQ(backend.selected_title(), q("Контакт " + bob_id.substr(0, 8)));
  EXPECT_EQ(backend.selected_peer_id(), q(bob_id));
  const QString direct = backend.selected_conversation_id();
  EXPECT_FALSE(direct.isEmpty());

  EXPECT_EQ(after(backend, [&] { backend.create_group(q(carol_id + "," + bob_id), q(" Команда ")); }),
            "Защищённая группа создана");
  EXPECT_EQ(backend.selected_title(), q("Команда"));
  EXPECT_NE(backend.selected_conversation_id(), direct);
  const QString group = backend.selected_conversation_id();

  // The planned refusal is still waiting after the long title: that request was never sent.
  ASSERT_TRUE(test::post(*server_,
                         "/test-hooks/next-response?status=403&skip_handler=1&path=/v2/conversations",
                         ""));
  backend.create_group(q(bob_id), q(std::string(129, 'x')));
  EXPECT_EQ(backend.status(), q("Название должно содержать от 1 до 128 байт"));
  EXPECT_FALSE(backend.busy());
  EXPECT_EQ(after(backend, [&] { backend.create_group(q(bob_id), q("Ещё одна")); }),
            "Сервер отклонил создание группы: HTTP 403");
  EXPECT_EQ(backend.selected_conversation_id(), group);
}

}  // namespace
}  // namespace zb::bridge
