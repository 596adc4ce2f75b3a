// ChatBackend's message actions over a real database, with the delivery pass scripted: the
// checks of each action in their order, the queued bodies, the status that the pass's outcome
// for the queued entry becomes, the retry, and the saved-messages conversation, where every
// action stays on this device.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/worker_task.hpp"
#include "bridge/conversation_fixture.hpp"
#include "store/store_test_support.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::bridge {
namespace {

using backend::MessageDelivered;
using backend::TextChange;
using backend::TextDeliveryResult;

// The passes the backend started, and the outcome each one gives.
struct Script {
  // The pass and the test both take this lock, so a test can swap `outcome` and clear `started`
  // between two actions. `std::mutex` is not recursive: code that already holds it must read the
  // fields directly and not call `started()`.
  std::mutex lock;
  std::vector<std::pair<TextChange, Uuid>> started;
  // Stays in force for every later pass until a test replaces it. `MessageDelivered{true}` gives
  // the delivered status, `MessageDelivered{false}` the waiting one, and a string is shown as the
  // status itself.
  TextDeliveryResult outcome = MessageDelivered{true};
};

// Only notes the call and answers; it never touches the queue. An entry therefore stays queued
// even after a "delivered" outcome, which is what lets the tests inspect its body afterwards. The
// parameters are taken by value because the coroutine frame must own them once the caller has
// returned.
boost::asio::awaitable<TextDeliveryResult> scripted_pass(std::shared_ptr<Script> script,
                                                         TextChange change,
                                                         backend::TextDeliveryInputs inputs) {
  // Held to the end of the body, which has no `co_await`, so the coroutine is never suspended with
  // the mutex locked.
  const std::scoped_lock held(script->lock);
  script->started.emplace_back(change, inputs.client_event_id);
  co_return script->outcome;
}

// These numbers must match the `receive` calls in `SetUp`, which put the peer's text in row 0, the
// own text in row 1 and the own reply in row 2.
const Uuid kOwnText = event_id(2);
const Uuid kOwnReply = event_id(3);
const Uuid kPeerText = event_id(1);
constexpr std::int64_t kQueuedAt = kNow + 60'000;

// Gives each test a backend with one chat of three received messages and a pass that answers from
// `script_`. Actions write real entries to the store's queue; `queued` and `take_queued` read them
// back, while `started` and `outcome_after` show what the pass did and what the user sees. A newly
// queued message lands in row 3, after the received ones.
class MessageActionsTest : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    // The capture shares ownership of the script, and each pass gets its own share, so a pass
    // still running when a test ends does not depend on the fixture for it.
    environment_.tasks.deliver_text_change = [script = script_](TextChange change,
                                                                backend::TextDeliveryInputs inputs,
                                                                RandomSource&) {
      return scripted_pass(script, change, std::move(inputs));
    };
    install_backend_environment(environment_);
    add_chat(kChat, "Боб", kPeer, 10);
    receive(1, kChat, "text", "от Боба");
    receive(2, kChat, "text", "моё", kDevice);
    receive(3, kChat, "reply", R"({"target":")" + kPeerText.to_string() + R"(","text":"да"})",
            kDevice);
    // Queued rows sort by their creation time among the received ones: after them.
    clock_.set(kQueuedAt);
    // Comes after the environment, the chat and the messages are in place; the count of 3 below
    // confirms that the backend loaded them.
    backend_ = start();
    // Stands in for signing in. Sending, replying and editing are refused when one of these is
    // absent, so tests reset them one at a time to reach those checks.
    backend_->backend_state().access_token = "token";
    backend_->backend_state().pickle_key = net::PickleKey{};
    ASSERT_EQ(backend_->message_count(), 3);
    backend_->setStatus(kBefore);
  }

  // The row index of a held event.
  std::int32_t row_of(const Uuid& event) const {
    // A linear search by the hyphenated id text. The -1 for an event that is not held is no
    // harmless value for `edit_message`, which takes a negative index as row 0.
    for (std::int32_t i = 0; i < backend_->message_count(); ++i) {
      if (backend_->message_event_id(i) == q(event.to_string())) return i;
    }
    return -1;
  }

  // Claims the entries instead of just looking at them, at most 32 in one call. The claim time
  // lies 100,000,000,000 ms (about 3.2 years) after `kQueuedAt`, so an entry waiting for a later
  // attempt within that span counts as due.
  std::vector<store::PendingPlaintextItem> queued() {
    auto items = store::claim_pending_plaintexts(store_, kQueuedAt + 100'000'000'000, 32);
    EXPECT_TRUE(items) << items.error().to_string();
    // A failed claim has already marked the test as failed by now, so the empty list cannot pass
    // for an empty queue.
    return items ? *items : std::vector<store::PendingPlaintextItem>{};
  }

  // The queued entries, taken out of the queue as a pass that sent them would: an entry left
  // claimed would hold back the later ones of its conversation.
  std::vector<store::PendingPlaintextItem> take_queued() {
    const auto items = queued();
    for (const auto& item : items) {
      store::testing::execute(store_.path,
                              "DELETE FROM pending_plaintext_messages WHERE client_event_id = '" +
                                  item.client_event_id.to_string() + "'");
    }
    return items;
  }

  std::size_t started() {
    const std::scoped_lock held(script_->lock);
    return script_->started.size();
  }

  // Waits for the pass's outcome to replace the saving status.
  QString outcome_after(const QString& saving) {
    // Call this straight after the action, before anything else waits: the saving status must
    // still be showing.
    EXPECT_EQ(backend_->status(), saving);
    // The result of the wait is dropped on purpose of no check here: on a timeout the saving
    // status is returned, and the caller's comparison then fails.
    test::spin_until([&] { return backend_->status() != saving; });
    return backend_->status();
  }

  // A text that no action sets. Finding it unchanged after an action proves a silent refusal,
  // which an empty status could not tell from a cleared one.
  const QString kBefore = QStringLiteral("—");
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Declared last, so it is destroyed first, before the script and the members inherited from the
  // base fixture.
  std::unique_ptr<ChatBackend> backend_;
};

// Copies the bytes unchanged, so bodies are compared byte for byte as UTF-8.
std::string body_of(const store::PendingPlaintextItem& item) {
  return {item.plaintext.begin(), item.plaintext.end()};
}

TEST_F(MessageActionsTest, SendingChecksInItsOrder) {
  ChatBackendState& state = backend_->backend_state();
  EXPECT_FALSE(backend_->send_message(q(" \t\n\u3000 ")));
  EXPECT_EQ(backend_->status(), kBefore) << "blank: silent";

  state.selected_conversation.reset();
  // One byte over the limit, as each `a` takes one byte. The input breaks two rules at once, and
  // the length status shows which is checked first.
  EXPECT_FALSE(backend_->send_message(QString(4097, QChar('a'))));
  EXPECT_EQ(backend_->status(), q("Сообщение длиннее 4096 байт")) << "before the selection";
  EXPECT_FALSE(backend_->send_message(q("привет")));
  EXPECT_EQ(backend_->status(), q("Сначала создайте или выберите чат"));
  state.selected_conversation = kChat;

  struct Missing {
    const char* what;
    std::function<void()> remove;
    std::function<void()> restore;
    QString status;
  };
  // Keeps a copy so that the first row can put the store back after resetting it.
  auto store = state.store;
  // One requirement is taken away per row. Only the missing key is reported; the others leave the
  // status alone. The device row sets an id that is not a UUID.
  const std::vector<Missing> missing = {
      {"store", [&] { state.store.reset(); }, [&] { state.store = store; }, kBefore},
      {"session", [&] { state.access_token.reset(); }, [&] { state.access_token = "token"; },
       kBefore},
      {"key", [&] { state.pickle_key.reset(); }, [&] { state.pickle_key = net::PickleKey{}; },
       q("Хранилище E2EE недоступно · отправка запрещена")},
      {"device", [&] { backend_->setDevice_id(q("device")); },
       [&] { backend_->setDevice_id(q(kDevice.to_string())); }, kBefore},
  };
  // The checks inside are `EXPECT`, not `ASSERT`, so `restore` runs even after a mismatch and the
  // next row starts with just its own part missing.
  for (const Missing& row : missing) {
    SCOPED_TRACE(row.what);
    backend_->setStatus(kBefore);
    row.remove();
    EXPECT_FALSE(backend_->send_message(q("привет")));
    EXPECT_EQ(backend_->status(), row.status);
    row.restore();
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(started(), 0u);

  // 2,048 Cyrillic letters are exactly 4,096 bytes; the white space around them is trimmed.
  const QString longest = QString(2048, QChar(u'ж'));
  // Untrimmed, this is 4,100 bytes: 2 for the no-break space, 1 for the space, 4,096 for the
  // letters and 1 for the newline. It is accepted, so the limit applies after trimming.
  ASSERT_TRUE(backend_->send_message(q("\u00a0 ") + longest + q("\n")));
  EXPECT_EQ(outcome_after(q("Сообщение сохранено · отправляем…")),
            q("Сообщение доставлено в облако"));
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content_kind, "text");
  EXPECT_EQ(q(body_of(items[0])), longest);
  EXPECT_EQ(items[0].conversation_id, kChat);
  EXPECT_EQ(items[0].created_at_ms, kQueuedAt);
  // The pass is handed the id of the entry just queued, which ties the reported outcome to that
  // message.
  EXPECT_EQ(script_->started.at(0), std::pair(TextChange::new_message, items[0].client_event_id));
}

// Nothing waits between the send and the checks, so the row has to be added by `send_message`
// itself and not by the pass's outcome.
TEST_F(MessageActionsTest, TheNewEntryShowsPendingBeforeThePassEnds) {
  ASSERT_TRUE(backend_->send_message(q("в пути")));
  ASSERT_EQ(backend_->message_count(), 4);
  EXPECT_TRUE(backend_->message_is_pending(3));
  EXPECT_TRUE(backend_->message_is_own(3));
  EXPECT_EQ(backend_->message_at(3), q("в пути"));
}

TEST_F(MessageActionsTest, ReplyChecksInItsOrder) {
  struct Case {
    QString target;
    QString text;
    const char* status;
  };
  // The first row has both a bad id and an empty text, and the id status wins. Unlike a blank new
  // message, a blank reply is reported, with the same status as one that is too long.
  const std::vector<Case> cases = {
      {q("не id"), q(""), "Исходное сообщение не найдено"},
      {q(kPeerText.to_string()), q("   "), "Сократите ответ до 4096 байт. Текст сохранён в поле ввода."},
      {q(kPeerText.to_string()), QString(4097, QChar('a')),
       "Сократите ответ до 4096 байт. Текст сохранён в поле ввода."},
      {q(event_id(77).to_string()), q("да"), "Исходное сообщение больше не загружено"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    backend_->setStatus(kBefore);
    EXPECT_FALSE(backend_->send_reply(row.target, row.text));
    EXPECT_EQ(backend_->status(), q(row.status));
  }
  backend_->setStatus(kBefore);
  // Here a missing key is silent, whereas `send_message` reports it.
  backend_->backend_state().pickle_key.reset();
  EXPECT_FALSE(backend_->send_reply(q(kPeerText.to_string()), q("да")));
  EXPECT_EQ(backend_->status(), kBefore) << "no key: silent";
  backend_->backend_state().pickle_key = net::PickleKey{};
  EXPECT_TRUE(queued().empty());

  // Every identifier form names the same row; the body carries the hyphenated form.
  const std::string hex = "e0000000000040008000000000000001";
  for (const std::string& form : {"{" + kPeerText.to_string() + "}",
                                  "urn:uuid:" + kPeerText.to_string(), hex}) {
    SCOPED_TRACE(form);
    // The outer spaces are trimmed, the «» marks pass through unchanged, and the plain double
    // quotes come out escaped in the JSON body.
    ASSERT_TRUE(backend_->send_reply(q(form), q(" «да» \"ок\" ")));
    EXPECT_EQ(outcome_after(q("Ответ сохранён · отправляем…")), q("Ответ доставлен в облако"));
    // Taken out, not just claimed, because the next form expects to find exactly one entry.
    const auto items = take_queued();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].content_kind, "reply");
    EXPECT_EQ(body_of(items[0]),
              R"({"target":")" + kPeerText.to_string() + R"(","text":"«да» \"ок\""})");
  }
}

TEST_F(MessageActionsTest, EditingChecksInItsOrder) {
  const QString refused = q("Можно изменить только своё текстовое сообщение");
  struct Case {
    std::int32_t row;
    QString text;
    QString status;
  };
  // Row numbers are looked up once, here; they hold for the whole loop because no case is
  // accepted. An own reply is refused like a peer's text, and a text that is too long or blank
  // gets that same refusal.
  const std::vector<Case> cases = {
      {row_of(kOwnReply), q("новое"), refused},
      {row_of(kPeerText), q("новое"), refused},
      {row_of(kOwnText), QString(5000, QChar('a')), refused},
      {row_of(kOwnText), q("  "), refused},
      {3, q("новое"), kBefore},  // past the end: silent
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.row);
    backend_->setStatus(kBefore);
    backend_->edit_message(row.row, row.text);
    EXPECT_EQ(backend_->status(), row.status);
  }
  backend_->setStatus(kBefore);
  backend_->edit_message_by_id(q("не id"), q("новое"));
  EXPECT_EQ(backend_->status(), kBefore);
  // A well-formed id that is not loaded is reported, while one that does not parse is silent.
  backend_->edit_message_by_id(q(event_id(77).to_string()), q("новое"));
  EXPECT_EQ(backend_->status(), q("Сообщение больше не доступно для редактирования"));
  backend_->setStatus(kBefore);
  backend_->backend_state().access_token.reset();
  backend_->edit_message_by_id(q(kOwnText.to_string()), q("новое"));
  EXPECT_EQ(backend_->status(), kBefore) << "no session: silent";
  backend_->backend_state().access_token = "token";
  EXPECT_TRUE(queued().empty());

  // Row 0 is what a negative index edits; make it the own text.
  ASSERT_EQ(row_of(kOwnText), 1);
  // Drops the peer's text from the rows in memory, which moves the own text from row 1 to row 0.
  backend_->backend_state().message_rows.erase(backend_->backend_state().message_rows.begin());
  backend_->edit_message(-1, q(" новое "));
  EXPECT_EQ(outcome_after(q("Изменение сохранено · отправляем…")), q("Сообщение изменено"));
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content_kind, "edit");
  EXPECT_EQ(body_of(items[0]), R"({"target":")" + kOwnText.to_string() + R"(","text":"новое"})");
}

TEST_F(MessageActionsTest, DeletingChecksInItsOrder) {
  // Both the unreadable id and the unknown one are silent here; editing reports the unknown one.
  backend_->delete_message_by_id(q("не id"));
  backend_->delete_message_by_id(q(event_id(77).to_string()));
  EXPECT_EQ(backend_->status(), kBefore);
  backend_->delete_message_by_id(q(kPeerText.to_string()));
  EXPECT_EQ(backend_->status(), q("Можно удалить только своё сообщение"));
  backend_->setStatus(kBefore);
  backend_->setDevice_id(q(""));
  backend_->delete_message_by_id(q(kOwnReply.to_string()));
  EXPECT_EQ(backend_->status(), kBefore) << "no device id: silent";
  backend_->setDevice_id(q(kDevice.to_string()));
  EXPECT_TRUE(queued().empty());

  // An own reply can be deleted although it cannot be edited.
  backend_->delete_message_by_id(q(kOwnReply.to_string()));
  EXPECT_EQ(outcome_after(q("Сообщение удалено · синхронизируем…")),
            q("Удаление синхронизировано"));
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content_kind, "delete");
  EXPECT_EQ(body_of(items[0]), R"({"target":")" + kOwnReply.to_string() + R"("})");
}

TEST_F(MessageActionsTest, ThePassOutcomeForTheQueuedEntryBecomesTheStatus) {
  struct Action {
    TextChange change;
    std::function<void()> run;
    const char* delivered;
    const char* waiting;
    const char* encryption_failed;
  };
  // Each action is run against five outcomes, 20 runs in all, with its own wording for delivered,
  // waiting and failed encryption.
  const std::vector<Action> actions = {
      {TextChange::new_message, [&] { backend_->send_message(q("текст")); },
       "Сообщение доставлено в облако", "Офлайн · сообщение ждёт сеть", "Очередь ждёт сеть: сбой"},
      {TextChange::reply, [&] { backend_->send_reply(q(kPeerText.to_string()), q("ответ")); },
       "Ответ доставлен в облако", "Ответ ждёт сеть", "Ответ ждёт сеть: сбой"},
      {TextChange::edit, [&] { backend_->edit_message_by_id(q(kOwnText.to_string()), q("ещё")); },
       "Сообщение изменено", "Изменение ждёт сеть", "Изменение ждёт сеть: сбой"},
      {TextChange::deletion, [&] { backend_->delete_message_by_id(q(kOwnText.to_string())); },
       "Удаление синхронизировано", "Удаление ждёт сеть", "Удаление ждёт сеть: сбой"},
  };
  // Each action finds its row again, whatever the previous queued change did to the list.
  const std::vector<wire::LocalMessage> held = backend_->backend_state().message_rows;
  for (const Action& action : actions) {
    // The two start-up failures are plain strings and must be shown unchanged, whatever the action
    // was.
    const std::vector<std::pair<TextDeliveryResult, const char*>> outcomes = {
        {MessageDelivered{true}, action.delivered},
        {MessageDelivered{false}, action.waiting},
        {std::string("Не удалось запустить E2EE"), "Не удалось запустить E2EE"},
        {backend::text_delivery_status(action.change, std::string(action.encryption_failed)),
         action.encryption_failed},
        {std::string("Не удалось запустить синхронизацию"), "Не удалось запустить синхронизацию"},
    };
    for (const auto& [outcome, status] : outcomes) {
      SCOPED_TRACE(status);
      {
        // Released at the end of this block, before the action runs: the pass needs the same lock
        // to answer, and the wait below would otherwise never see its status.
        const std::scoped_lock held(script_->lock);
        script_->outcome = outcome;
        script_->started.clear();
      }
      backend_->setStatus(kBefore);
      // `held` is the saved row list here; the lock of the same name ended with the block above,
      // and the next one is declared further down.
      backend_->backend_state().message_rows = held;
      action.run();
      ASSERT_TRUE(test::spin_until([&] { return backend_->status() == q(status); }));
      // Empties the queue for the next run, which again expects exactly one entry.
      const auto items = take_queued();
      ASSERT_EQ(items.size(), 1u);
      const std::scoped_lock held(script_->lock);
      ASSERT_EQ(script_->started.size(), 1u);
      EXPECT_EQ(script_->started[0], std::pair(action.change, items[0].client_event_id))
          << "the pass reports on the entry this action queued";
    }
  }
}

TEST_F(MessageActionsTest, AWorkerWithoutRunTimeSaysSo) {
  backend::testing::refuse_operation_runtimes(true);
  ASSERT_TRUE(backend_->send_message(q("текст")));
  // The status is kept in a variable so that the switch can be turned back before the checks.
  const QString status = outcome_after(q("Сообщение сохранено · отправляем…"));
  backend::testing::refuse_operation_runtimes(false);
  EXPECT_EQ(status, q("Не удалось запустить клиентский runtime"));
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(queued().size(), 1u) << "the entry waits for the next pass";
}

TEST_F(MessageActionsTest, RetryMakesAnExhaustedEntryDueAgain) {
  backend_->retry_message_by_id(q("не id"));
  EXPECT_EQ(backend_->status(), kBefore);
  ASSERT_TRUE(backend_->send_message(q("не уходит")));
  ASSERT_TRUE(
      test::spin_until([&] { return backend_->status() == q("Сообщение доставлено в облако"); }));
  // The new message is the last row because its creation time is later than the received ones.
  const std::int32_t row = backend_->message_count() - 1;
  const QString entry = backend_->message_event_id(row);
  const Uuid entry_id = *Uuid::parse(entry.toStdString());

  // The scripted pass left the entry in the queue with attempts to spare, so there is nothing to
  // reset and the retry is refused.
  backend_->retry_message_by_id(entry);
  EXPECT_EQ(backend_->status(), q("Сообщение уже отправляется или доставлено"));
  // Every round claims the entry and then records a failure, as a real pass would. The next
  // attempt is set to `kQueuedAt`, well inside the time `queued` claims for, so the following
  // round finds it again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_EQ(queued().size(), 1u);
    ASSERT_TRUE(store::record_plaintext_failure(store_, entry_id, kQueuedAt, "нет сети"));
  }
  // The failures went straight into the store, so the backend's rows know of them only after a
  // reload. The retry below needs none: it updates the row itself.
  backend_->reload_selected_conversation();
  ASSERT_TRUE(backend_->message_is_failed(row));
  backend_->retry_message_by_id(q("{" + entry_id.to_string() + "}"));
  EXPECT_EQ(backend_->status(), q("Повторная отправка поставлена в очередь"));
  EXPECT_FALSE(backend_->message_is_failed(row));
  EXPECT_TRUE(backend_->message_is_pending(row));
  EXPECT_EQ(queued().size(), 1u) << "due again at once";

  backend_->backend_state().store.reset();
  // A missing store is reported here, while sending stays silent about it.
  backend_->retry_message_by_id(entry);
  EXPECT_EQ(backend_->status(), q("Локальное хранилище недоступно"));
}

TEST_F(MessageActionsTest, SavedMessagesStayOnThisDevice) {
  backend_->open_saved_messages();
  ChatBackendState& state = backend_->backend_state();
  // Without a session or key the same actions would be refused in a normal chat; here they must
  // still work.
  state.access_token.reset();
  state.pickle_key.reset();
  ASSERT_EQ(backend_->message_count(), 0);

  ASSERT_TRUE(backend_->send_message(q(" заметка ")));
  // Checked without waiting: the note is stored within the call and is never pending.
  EXPECT_EQ(backend_->status(), q("Сохранено в Избранное"));
  ASSERT_EQ(backend_->message_count(), 1);
  EXPECT_EQ(backend_->message_at(0), q("заметка"));
  EXPECT_TRUE(backend_->message_is_own(0));
  EXPECT_FALSE(backend_->message_is_pending(0));
  const QString note = backend_->message_event_id(0);

  // The reply ends with the same status as the note, so it is reset to show that the reply set it
  // anew.
  backend_->setStatus(kBefore);
  ASSERT_TRUE(backend_->send_reply(note, q("к заметке")));
  EXPECT_EQ(backend_->status(), q("Сохранено в Избранное"));
  ASSERT_EQ(backend_->message_count(), 2);
  EXPECT_TRUE(backend_->message_has_reply(1));

  backend_->edit_message_by_id(note, q("исправлено"));
  ASSERT_EQ(backend_->message_count(), 2);
  EXPECT_EQ(backend_->message_at(0), q("исправлено"));
  EXPECT_TRUE(backend_->message_is_edited(0));

  backend_->delete_message_by_id(note);
  // Rows are read again from the store, so the note must be gone there too and not just from the
  // list in memory.
  backend_->reload_selected_conversation();
  ASSERT_EQ(backend_->message_count(), 1) << "the note is gone, the reply stays";
  EXPECT_NE(backend_->message_event_id(0), note);

  // None of the four actions may start a pass or leave anything queued for sending.
  EXPECT_EQ(started(), 0u);
  EXPECT_EQ(*store::count_pending_sends(store_), 0u);
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace zb::bridge
