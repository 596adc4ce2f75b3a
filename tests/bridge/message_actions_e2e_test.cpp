// The message actions against the devserver with a peer account and the real delivery pass: a
// text, a reply, an edit and a deletion each report their own delivery and reach the peer's
// stream in that order, with the bodies the peer reads back.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <memory>
#include <string>
#include <vector>

#include "bridge/activated_device_suite.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "e2e/e2e_accounts.hpp"

namespace zb::bridge {
namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

class MessageActionsE2eTest : public test::ActivatedDeviceSuite {
 protected:
  MessageActionsE2eTest() : ActivatedDeviceSuite(48) {}

  // Runs `action` and waits for the status that its delivery pass ends with.
  static bool ends_with(ChatBackend& backend, const std::function<void()>& action,
                        const std::string& status) {
    backend.setStatus(QString());
    action();
    return test::spin_until([&] { return backend.status() == q(status); });
  }
};

TEST_F(MessageActionsE2eTest, EachActionReachesThePeerAndReportsItsOwnDelivery) {
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(test::spin_until([&] { return backend.status() == q("E2EE-синхронизация активна"); }))
      << backend.status().toStdString();
  const Uuid own_device = *Uuid::parse(backend.device_id().toStdString());

  auto peer = e2e::set_up_account(*server_, "Боб", random_);
  ASSERT_TRUE(peer) << peer.error().to_string();
  const auto chat = e2e::create_chat(*server_, *peer, {own_device}, false);
  ASSERT_TRUE(chat) << chat.error().to_string();
  const Uuid greeting = peer_sends(*peer, *chat, "text", "привет от Боба");
  ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));
  ASSERT_EQ(backend.selected_conversation_id(), q(chat->to_string()));

  ASSERT_TRUE(ends_with(backend, [&] { backend.send_message(q("ответ Бобу")); },
                        "Сообщение доставлено в облако"))
      << backend.status().toStdString();
  ASSERT_EQ(backend.message_count(), 2);
  const QString own_text = backend.message_event_id(1);
  ASSERT_TRUE(backend.message_is_own(1));
  ASSERT_TRUE(ends_with(backend, [&] { backend.send_reply(q(greeting.to_string()), q("да")); },
                        "Ответ доставлен в облако"))
      << backend.status().toStdString();
  ASSERT_TRUE(ends_with(backend, [&] { backend.edit_message_by_id(own_text, q("исправлено")); },
                        "Сообщение изменено"))
      << backend.status().toStdString();
  ASSERT_TRUE(ends_with(backend, [&] { backend.delete_message_by_id(own_text); },
                        "Удаление синхронизировано"))
      << backend.status().toStdString();

  const auto stream = e2e::device_stream(*server_, peer->device_id);
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<std::pair<std::string, std::string>> received;
  for (const auto& event : *stream) {
    if (event.sender_device_id != own_device) continue;
    const auto opened = e2e::open_event(*peer, event);
    ASSERT_TRUE(opened) << opened.error().to_string();
    received.emplace_back(opened->content_kind,
                          std::string(opened->body.begin(), opened->body.end()));
  }
  const std::string target = own_text.toStdString();
  EXPECT_EQ(received,
            (std::vector<std::pair<std::string, std::string>>{
                {"text", "ответ Бобу"},
                {"reply", R"({"target":")" + greeting.to_string() + R"(","text":"да"})"},
                {"edit", R"({"target":")" + target + R"(","text":"исправлено"})"},
                {"delete", R"({"target":")" + target + R"("})"},
            }));
}

}  // namespace
}  // namespace zb::bridge
