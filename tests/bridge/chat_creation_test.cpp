// ChatBackend's direct chats and groups, with the creation tasks scripted: the checks of each
// action in their order, the members and titles handed to the task, the selection of the new
// conversation, and the busy flag shared with the attachment actions.

#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/conversation_fixture.hpp"

namespace zb::bridge {
namespace {

using backend::ChatCreationResult;

// kA sorts before kB, which the group test uses to tell sorted members from members in the order
// typed. Each scripted creation that succeeds returns kNewChat.
const Uuid kA = id("0a000000-0000-4000-8000-000000000001");
const Uuid kB = id("0b000000-0000-4000-8000-000000000002");
const Uuid kNewChat = id("0f8f7c3e-2b1a-4c5d-9e6f-1122334455cc");

// One started creation: its members (the peer for a direct chat) and its title.
struct Started {
  std::vector<Uuid> members;
  std::string title;
};

// Shared between the test and the creation coroutines. The lock guards the list of started
// creations and the released flag; a test sets hold and failure before it starts the creation that
// reads them.
struct CreationScript {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Started> started;
  bool hold = false;
  bool released = false;
  std::optional<std::string> failure;

  // The flag stays set, so a creation that reaches its wait after the release passes straight
  // through.
  void release() {
    const std::scoped_lock held(lock);
    released = true;
    changed.notify_all();
  }
  std::size_t count() {
    const std::scoped_lock held(lock);
    return started.size();
  }
};

// Stands in for both creation tasks. The arguments are taken by value because the body runs only
// once the awaitable is awaited, after the lambda that made it has returned; references to its
// locals would dangle by then.
boost::asio::awaitable<ChatCreationResult> scripted_creation(std::shared_ptr<CreationScript> script,
                                                             store::LocalStore store,
                                                             Started started,
                                                             wire::ConversationKind kind) {
  std::unique_lock held(script->lock);
  // Recorded before any wait, so a test can see from count() that a held creation has started.
  script->started.push_back(started);
  // The wait gives up the lock while it blocks this thread, so count() and release() can still be
  // called from the test's thread.
  if (script->hold) script->changed.wait(held, [&] { return script->released; });
  // A planned failure ends the creation before anything is written to the store.
  if (script->failure) co_return *script->failure;
  wire::Conversation conversation{kNewChat, kind, started.members, {2026, 12, 15, 11, 0, 0, 0, 0}};
  // A direct chat has its peer as the only member handed in, so the first one is taken; a group
  // has no peer.
  const std::optional<Uuid> peer = kind == wire::ConversationKind::direct
                                       ? std::optional<Uuid>(started.members[0])
                                       : std::nullopt;
  // Written before the id is returned, so the conversation is already in the store when the
  // backend gets to select it.
  if (!store::upsert_conversation(store, conversation, started.title, peer)) {
    co_return std::string("store refused");
  }
  co_return kNewChat;
}

// Runs a started backend with one existing chat, kChat, and scripted tasks. The tasks have to be
// replaced before the environment is installed and the backend started from it.
class ChatCreationTest : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    // The lambda holds its own shared pointer, so the script lives as long as the task does.
    environment_.tasks.create_direct_chat = [script = script_](backend::ChatServer,
                                                               store::LocalStore store,
                                                               std::string title, Uuid peer) {
      return scripted_creation(script, std::move(store), {{peer}, std::move(title)},
                               wire::ConversationKind::direct);
    };
    // The group task takes its arguments in another order than the direct one; both are brought
    // into the same Started record.
    environment_.tasks.create_group_chat = [script = script_](backend::ChatServer,
                                                              std::vector<Uuid> members,
                                                              std::string title,
                                                              store::LocalStore store) {
      return scripted_creation(script, std::move(store), {std::move(members), std::move(title)},
                               wire::ConversationKind::group);
    };
    // Attachments finish at once with a result of false, which the last test sees as the status of
    // a file saved for later sending.
    environment_.tasks.deliver_media = [](backend::MediaKind, backend::MediaDeliveryInputs,
                                          const delivery::PendingUploadOptions&)
        -> boost::asio::awaitable<backend::MediaDeliveryResult> {
      co_return backend::MessageDelivered{false};
    };
    install_backend_environment(environment_);
    add_chat(kChat, "Боб", kPeer, 10);
    backend_ = start();
    // The session is put in by hand, as no sign-in runs here. Without a token both create actions
    // return silently.
    backend_->backend_state().access_token = "token";
    backend_->backend_state().pickle_key = net::PickleKey{};
    backend_->setStatus(kBefore);
  }

  // A failed ASSERT can leave a creation blocked in its wait. Releasing it and waiting up to five
  // seconds for busy to clear lets it finish before the backend is destroyed.
  void TearDown() override {
    script_->release();
    test::spin_until([&] { return !backend_->busy(); }, std::chrono::seconds(5));
  }

  // A marker status: finding it unchanged after an action shows that the action reported nothing.
  const QString kBefore = QStringLiteral("—");
  std::shared_ptr<CreationScript> script_ = std::make_shared<CreationScript>();
  std::unique_ptr<ChatBackend> backend_;
};

TEST_F(ChatCreationTest, GroupMembersAreSplitSortedAndFreeOfThisDevice) {
  const std::string a = kA.to_string();
  const std::string b = kB.to_string();
  const std::string own = kDevice.to_string();
  struct Case {
    std::string members;
    std::string title;
    std::string status;  // empty: the creation starts
  };
  // One unreadable id refuses the whole list, even beside two good ones. This device's own id does
  // not count as a contact, and the ideographic space U+3000 counts as blank in members and titles
  // alike. A title of 129 bytes is one over the limit, with or without blanks around it.
  const std::vector<Case> refused = {
      {b + "," + a + "; not-a-uuid", "Группа", "Для группы нужен минимум один контакт"},
      {own, "Группа", "Для группы нужен минимум один контакт"},
      {" ,;\u3000", "Группа", "Для группы нужен минимум один контакт"},
      {a, " \t\u3000", "Укажите название группы"},
      {a, std::string(129, 'x'), "Название должно содержать от 1 до 128 байт"},
      {a, "  " + std::string(129, 'x') + " ", "Название должно содержать от 1 до 128 байт"},
  };
  for (const Case& c : refused) {
    backend_->setStatus(kBefore);
    backend_->create_group(q(c.members), q(c.title));
    EXPECT_EQ(backend_->status(), q(c.status)) << c.members << " / " << c.title;
    EXPECT_FALSE(backend_->busy());
  }
  EXPECT_EQ(script_->count(), 0u);

  // Comma, semicolon, blank and newline all separate. The pieces are kB, kA, kB again and this
  // device; dropping the empty pieces, the repeat and the own id and then sorting leaves kA, kB.
  backend_->create_group(q(b + "," + a + "; ;  " + b + "\n" + own), q("  Команда  "));
  EXPECT_EQ(backend_->status(), q("Создаём защищённую группу…"));
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  ASSERT_EQ(script_->count(), 1u);
  EXPECT_EQ(script_->started[0].members, (std::vector<Uuid>{kA, kB}));
  EXPECT_EQ(script_->started[0].title, "Команда");
  EXPECT_EQ(backend_->status(), q("Защищённая группа создана"));
  EXPECT_EQ(backend_->selected_conversation_id(), q(kNewChat.to_string()));
  EXPECT_EQ(backend_->selected_title(), q("Команда"));
}

TEST_F(ChatCreationTest, DirectChatChecksThePeerAndDefaultsItsTitle) {
  struct Case {
    std::string peer;
    std::string status;
  };
  // The own id is padded with blanks to show that the text is trimmed before it is compared with
  // this device.
  const std::vector<Case> refused = {
      {"12345", "Некорректный ID устройства"},
      {"", "Некорректный ID устройства"},
      {" " + kDevice.to_string() + " ", "Нельзя создать чат с этим же устройством"},
  };
  for (const Case& c : refused) {
    backend_->setStatus(kBefore);
    backend_->create_direct(q(c.peer), q(""));
    EXPECT_EQ(backend_->status(), q(c.status)) << c.peer;
  }
  EXPECT_EQ(script_->count(), 0u);

  // Blanks, braces and upper case are accepted and parse to kB. The blank title is replaced by a
  // default that ends in the first eight characters of the lower-case id, 0b000000.
  backend_->create_direct(q(" {0B000000-0000-4000-8000-000000000002} "), q(" \t"));
  EXPECT_EQ(backend_->status(), q("Создаём прямой чат…"));
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  ASSERT_EQ(script_->count(), 1u);
  EXPECT_EQ(script_->started[0].members, std::vector<Uuid>{kB});
  EXPECT_EQ(script_->started[0].title, "Контакт 0b000000");
  EXPECT_EQ(backend_->status(), q("Прямой чат создан"));
  EXPECT_EQ(backend_->selected_conversation_id(), q(kNewChat.to_string()));
  EXPECT_EQ(backend_->selected_peer_id(), q(kB.to_string()));
}

TEST_F(ChatCreationTest, MissingSessionOrStoreAndFailures) {
  ChatBackendState& state = backend_->backend_state();
  state.access_token.reset();
  backend_->create_direct(q(kA.to_string()), q("A"));
  backend_->create_group(q(kA.to_string()), q("G"));
  EXPECT_EQ(backend_->status(), kBefore) << "no session: silent";
  state.access_token = "token";
  auto kept = std::move(state.store);
  // The reset makes the store absent whatever the move left behind; the kept one goes back in
  // before the failure case, which needs it.
  state.store.reset();
  backend_->create_direct(q(kA.to_string()), q("A"));
  EXPECT_EQ(backend_->status(), q("Локальная база недоступна"));
  backend_->setStatus(kBefore);
  backend_->create_group(q(kA.to_string()), q("G"));
  EXPECT_EQ(backend_->status(), kBefore) << "a group without a store: silent";
  state.store = std::move(kept);
  EXPECT_EQ(script_->count(), 0u);

  // The text of a failed creation becomes the status word for word, and the chat selected before
  // stays selected.
  script_->failure = "Сервер отклонил создание группы: HTTP 403";
  backend_->create_group(q(kA.to_string()), q("G"));
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  EXPECT_EQ(backend_->status(), q("Сервер отклонил создание группы: HTTP 403"));
  EXPECT_EQ(backend_->selected_conversation_id(), q(kChat.to_string()));
}

TEST_F(ChatCreationTest, OneCreationAtATimeAndBusyUntilItsOwnResult) {
  // Set before the creation starts, so that it is certain to stop at the wait.
  script_->hold = true;
  backend_->create_direct(q(kA.to_string()), q("A"));
  // Once the count is 1 the creation is recorded and held, so the clicks below meet a running one.
  ASSERT_TRUE(test::spin_until([&] { return script_->count() == 1; }));
  backend_->setStatus(kBefore);
  backend_->create_direct(q(kB.to_string()), q("B"));
  backend_->create_group(q(kB.to_string()), q("G"));
  EXPECT_EQ(backend_->status(), kBefore) << "a second click does nothing";

  // An attachment sent meanwhile starts, and its result leaves the creation's count in place.
  const std::filesystem::path file = folder_.path() / "a.txt";
  std::ofstream(file) << "a";
  backend_->send_attachment(QUrl::fromLocalFile(QString::fromStdString(file.string())).toString());
  EXPECT_EQ(backend_->status(), q("Сохраняем файл в очередь…"));
  ASSERT_TRUE(test::spin_until(
      [&] { return backend_->status() == q("Файл сохранён · отправим при появлении сети"); }));
  // Two operations were running and one has ended, so busy must still hold; a plain flag would
  // have been cleared by the attachment's result.
  EXPECT_TRUE(backend_->busy());
  script_->release();
  ASSERT_TRUE(test::spin_until([&] { return !backend_->busy(); }));
  // Still one: the two refused clicks were dropped, not queued to run after the release.
  EXPECT_EQ(script_->count(), 1u);
  EXPECT_EQ(backend_->status(), q("Прямой чат создан"));
}

}  // namespace
}  // namespace zb::bridge
