// The message actions against the devserver with a peer account and the real delivery pass: a
// text, a reply, an edit and a deletion each report their own delivery and reach the peer's
// stream in that order, with the bodies the peer reads back; a send while the server is down
// waits for the network and goes out soon after the server is back; quick sends reach the peer
// in their order, each reporting on its own message; a message failed for good holds none
// back; and a retry resets only an entry whose attempts are used up.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/activated_device_suite.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "support/time_scale.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/sync/push_listener.hpp"

namespace zb::bridge {
namespace {

using test::q;

// Once the server is back, the push socket's next attempt (at most 2 seconds later) opens it
// again and wakes the sync loop, whose pass takes a waiting text along within 3 seconds (longer
// in a slower build).
constexpr std::chrono::milliseconds kReconnectedPass =
    sync::kPushRetryDelay + test::scaled(std::chrono::seconds(3));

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

  // Starts the sync loop of `backend` and gives it a direct chat with a new peer account, which
  // has sent one greeting that the backend shows.
  void start_chat_with_peer(ChatBackend& backend) {
    auto started = start_sync_with_peer(backend);
    ASSERT_TRUE(started);
    own_device_ = started->own_device;
    peer_ = std::make_unique<e2e::E2eAccount>(std::move(started->peer));
    const Uuid chat = started->chat;
    greeting_ = peer_sends(*peer_, chat, "text", "привет от Боба");
    ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));
    ASSERT_EQ(backend.selected_conversation_id(), q(chat.to_string()));
  }

  // How many events of this device the peer's stream holds.
  std::size_t sent_to_peer() const {
    const auto stream = e2e::device_stream(*server_, peer_->device_id);
    if (!stream) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(
        *stream, [&](const auto& event) { return event.sender_device_id == own_device_; }));
  }

  // The texts of this device's events in the peer's stream after the first `seen`, which the
  // peer opens now; `seen` moves past them. The peer opens each event once, as its ratchet
  // allows.
  std::vector<std::string> new_texts_for_peer(std::size_t& seen) const {
    std::vector<std::string> texts;
    const auto stream = e2e::device_stream(*server_, peer_->device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return texts;
    std::size_t own = 0;
    for (const auto& event : *stream) {
      if (event.sender_device_id != own_device_ || own++ < seen) continue;
      const auto opened = e2e::open_event(*peer_, event);
      EXPECT_TRUE(opened) << opened.error().to_string();
      texts.push_back(opened ? std::string(opened->body.begin(), opened->body.end()) : "");
    }
    seen = own;
    return texts;
  }

  // Waits until the waiting message `id` is due again, its wait for the network over.
  static bool due_again(ChatBackend& backend, const Uuid& id) {
    return test::spin_until([&] {
      const auto state = store::message_send_state(*backend.backend_state().store, id);
      return state && *state && (*state)->next_attempt_at_ms <= test::now_ms();
    });
  }

  // What the peer's stream holds from this device: each event's kind and opened body. The peer
  // opens each event once, as its ratchet allows.
  std::vector<std::pair<std::string, std::string>> received_by_peer() const {
    std::vector<std::pair<std::string, std::string>> received;
    const auto stream = e2e::device_stream(*server_, peer_->device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return received;
    for (const auto& event : *stream) {
      if (event.sender_device_id != own_device_) continue;
      const auto opened = e2e::open_event(*peer_, event);
      EXPECT_TRUE(opened) << opened.error().to_string();
      if (!opened) continue;
      received.emplace_back(opened->content_kind,
                            std::string(opened->body.begin(), opened->body.end()));
    }
    return received;
  }

  Uuid own_device_;
  std::unique_ptr<e2e::E2eAccount> peer_;
  Uuid greeting_;
};

// Every status `backend` shows while the log lives, in order. A log that clears each status
// once it has noted it also sees a status set again with the same text.
class StatusLog {
 public:
  explicit StatusLog(ChatBackend& backend, bool clear_each = false)
      : connection_(QObject::connect(&backend, &ChatBackend::statusChanged, &backend,
                                     [this, &backend, clear_each] {
                                       if (backend.status().isEmpty()) return;
                                       statuses_.push_back(backend.status().toStdString());
                                       if (clear_each) backend.setStatus(QString());
                                     })) {}
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;
  ~StatusLog() { QObject::disconnect(connection_); }

  bool saw(const std::string& status) const {
    return std::ranges::find(statuses_, status) != statuses_.end();
  }
  std::size_t count(const std::string& status) const {
    return static_cast<std::size_t>(std::ranges::count(statuses_, status));
  }
  std::size_t size() const { return statuses_.size(); }
  std::string all() const {
    std::string joined;
    for (const auto& status : statuses_) joined += status + " | ";
    return joined;
  }
  // The statuses of the delivery tasks, without the sync loop's pass results among them.
  std::string of_tasks() const {
    std::string joined;
    for (const auto& status : statuses_) {
      if (!status.starts_with("E2EE")) joined += status + " | ";
    }
    return joined;
  }

 private:
  std::vector<std::string> statuses_;
  QMetaObject::Connection connection_;
};

// Stops the shared server for one test and starts it again on the same port and data however
// the test ends.
class ServerPause {
 public:
  explicit ServerPause(test::DevserverProcess& server) : server_(server) {
    const auto stopped = server_.stop();
    EXPECT_TRUE(stopped && *stopped == 0);
  }
  ServerPause(const ServerPause&) = delete;
  ServerPause& operator=(const ServerPause&) = delete;
  ~ServerPause() { resume(); }
  void resume() {
    if (resumed_) return;
    resumed_ = true;
    const auto restarted = server_.restart();
    EXPECT_TRUE(restarted) << restarted.error().to_string();
  }

 private:
  test::DevserverProcess& server_;
  bool resumed_ = false;
};

TEST_F(MessageActionsE2eTest, EachActionReachesThePeerAndReportsItsOwnDelivery) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));

  ASSERT_TRUE(ends_with(backend, [&] { backend.send_message(q("ответ Бобу")); },
                        "Сообщение доставлено в облако"))
      << backend.status().toStdString();
  ASSERT_EQ(backend.message_count(), 2);
  const QString own_text = backend.message_event_id(1);
  ASSERT_TRUE(backend.message_is_own(1));
  ASSERT_TRUE(ends_with(backend, [&] { backend.send_reply(q(greeting_.to_string()), q("да")); },
                        "Ответ доставлен в облако"))
      << backend.status().toStdString();
  ASSERT_TRUE(ends_with(backend, [&] { backend.edit_message_by_id(own_text, q("исправлено")); },
                        "Сообщение изменено"))
      << backend.status().toStdString();
  ASSERT_TRUE(ends_with(backend, [&] { backend.delete_message_by_id(own_text); },
                        "Удаление синхронизировано"))
      << backend.status().toStdString();

  const std::string target = own_text.toStdString();
  EXPECT_EQ(received_by_peer(),
            (std::vector<std::pair<std::string, std::string>>{
                {"text", "ответ Бобу"},
                {"reply", R"({"target":")" + greeting_.to_string() + R"(","text":"да"})"},
                {"edit", R"({"target":")" + target + R"(","text":"исправлено"})"},
                {"delete", R"({"target":")" + target + R"("})"},
            }));
}

TEST_F(MessageActionsE2eTest, ASendWhileTheServerIsDownWaitsForTheNetworkAndGoesOutOnce) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));
  {
    ServerPause pause(*server_);
    StatusLog log(backend);
    ASSERT_TRUE(backend.send_message(q("когда будет сеть")));
    ASSERT_TRUE(test::spin_until([&] { return log.saw("Офлайн · сообщение ждёт сеть"); }))
        << log.all();
    ASSERT_EQ(backend.message_count(), 2);
    EXPECT_TRUE(backend.message_is_pending(1));
    EXPECT_FALSE(backend.message_is_failed(1));
    // The server stays away until the text may go again, so that only a wake-up of the sync
    // loop, not the loop's next timed pass 30 seconds on, sends it soon after the server is back.
    ASSERT_TRUE(due_again(backend, *Uuid::parse(backend.message_event_id(1).toStdString())));
  }
  // The reconnected push socket wakes the sync loop, whose pass takes the waiting text along.
  ASSERT_TRUE(test::spin_until([&] { return sent_to_peer() > 0; }, kReconnectedPass));
  ASSERT_TRUE(test::spin_until([&] {
    backend.reload_selected_conversation();
    return !backend.message_is_pending(1);
  }));
  EXPECT_EQ(received_by_peer(),
            (std::vector<std::pair<std::string, std::string>>{{"text", "когда будет сеть"}}));
}

TEST_F(MessageActionsE2eTest, TwoQuickSendsEachReportOnTheirOwnMessage) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));
  // The first send's upload is held, so the second is queued while the first is on its way.
  const auto planned =
      test::post(*server_, "/test-hooks/next-response?path=/v2/events&method=POST&delay_ms=400", "");
  ASSERT_TRUE(planned && planned->status == 200) << (planned ? planned->body : "no answer");
  StatusLog log(backend, true);
  ASSERT_TRUE(backend.send_message(q("первое")));
  ASSERT_TRUE(backend.send_message(q("второе")));
  ASSERT_TRUE(test::spin_until([&] { return log.count("Сообщение доставлено в облако") == 2; }))
      << log.all();
  EXPECT_EQ(log.of_tasks(),
            "Сообщение сохранено · отправляем… | Сообщение сохранено · отправляем… | "
            "Сообщение доставлено в облако | Сообщение доставлено в облако | ");
  ASSERT_EQ(backend.message_count(), 3);
  EXPECT_FALSE(backend.message_is_pending(1));
  EXPECT_FALSE(backend.message_is_pending(2));
  // The second pass waits for the first one's text, so the server takes them in their order.
  EXPECT_EQ(received_by_peer(), (std::vector<std::pair<std::string, std::string>>{
                                    {"text", "первое"}, {"text", "второе"}}));
}

// The end of the backend's log, where a delivery task writes why a pass failed.
std::string backend_log_tail() {
  const auto database = backend::device_database_path();
  if (!database) return "(no data folder)";
  const std::string text = test::read_text_file(database->parent_path() / "startup.log");
  constexpr std::size_t kTail = 6000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// Texts sent one right after another, each with its own task beside the running sync loop,
// reach the peer in the order they were written, and each reports its own delivery.
TEST_F(MessageActionsE2eTest, QuickTextsReachThePeerInTheOrderTheyWereSent) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));
  std::size_t seen = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    StatusLog log(backend, true);
    std::vector<std::string> sent;
    for (int n = 0; n < 20; ++n) {
      sent.push_back(std::to_string(round) + "." + std::to_string(n));
      ASSERT_TRUE(backend.send_message(q(sent.back())));
    }
    ASSERT_TRUE(test::spin_until([&] { return sent_to_peer() == seen + sent.size(); },
                                 std::chrono::seconds(60)))
        << sent_to_peer() << " of " << seen + sent.size();
    EXPECT_EQ(new_texts_for_peer(seen), sent);
    EXPECT_TRUE(test::spin_until(
        [&] { return log.count("Сообщение доставлено в облако") == sent.size(); }))
        << log.all() << "\nthe backend's log:\n" << backend_log_tail();
  }
}

// A message whose attempts are used up keeps its place as failed, and the messages written
// after it still go out.
TEST_F(MessageActionsE2eTest, AMessageThatFailedForGoodDoesNotHoldBackTheNextOne) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));
  QString entry;
  {
    ServerPause pause(*server_);
    StatusLog log(backend);
    ASSERT_TRUE(backend.send_message(q("не уйдёт")));
    ASSERT_TRUE(test::spin_until([&] { return log.saw("Офлайн · сообщение ждёт сеть"); }))
        << log.all();
    entry = backend.message_event_id(1);
    const std::int64_t later = test::now_ms() + 24 * 3600 * 1000;
    for (int attempt = 0; attempt < 10; ++attempt) {
      ASSERT_TRUE(store::record_plaintext_failure(*backend.backend_state().store,
                                                  *Uuid::parse(entry.toStdString()), later,
                                                  "сервер отказал"));
    }
  }
  ASSERT_TRUE(ends_with(backend, [&] { backend.send_message(q("следующее")); },
                        "Сообщение доставлено в облако"))
      << backend.status().toStdString();
  EXPECT_EQ(received_by_peer(),
            (std::vector<std::pair<std::string, std::string>>{{"text", "следующее"}}));
  backend.reload_selected_conversation();
  bool shown_failed = false;
  for (std::int32_t i = 0; i < backend.message_count(); ++i) {
    if (backend.message_event_id(i) == entry) shown_failed = backend.message_is_failed(i);
  }
  EXPECT_TRUE(shown_failed);
}

TEST_F(MessageActionsE2eTest, ARetryResetsOnlyAnEntryWhoseAttemptsAreUsedUp) {
  ChatBackend backend;
  ASSERT_NO_FATAL_FAILURE(start_chat_with_peer(backend));
  ServerPause pause(*server_);
  StatusLog log(backend);
  ASSERT_TRUE(backend.send_message(q("упрямое")));
  ASSERT_TRUE(test::spin_until([&] { return log.saw("Офлайн · сообщение ждёт сеть"); }))
      << log.all();
  const QString entry = backend.message_event_id(1);
  const Uuid entry_id = *Uuid::parse(entry.toStdString());

  backend.retry_message_by_id(entry);
  EXPECT_EQ(backend.status(), q("Сообщение уже отправляется или доставлено"));

  // Ten failed attempts, each recorded as the delivery pass records one, put the entry out of
  // the queue's reach until far in the future.
  const std::int64_t later = test::now_ms() + 24 * 3600 * 1000;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_TRUE(store::record_plaintext_failure(*backend.backend_state().store, entry_id, later,
                                                "сервер отказал"));
  }
  backend.reload_selected_conversation();
  ASSERT_TRUE(backend.message_is_failed(1));

  backend.retry_message_by_id(entry);
  EXPECT_EQ(backend.status(), q("Повторная отправка поставлена в очередь"));
  EXPECT_TRUE(backend.message_is_pending(1));
  EXPECT_FALSE(backend.message_is_failed(1));

  // Due again at once: the first pass after the server is back delivers it.
  pause.resume();
  ASSERT_TRUE(test::spin_until([&] { return sent_to_peer() > 0; }, kReconnectedPass));
  EXPECT_EQ(received_by_peer(),
            (std::vector<std::pair<std::string, std::string>>{{"text", "упрямое"}}));
}

}  // namespace
}  // namespace zb::bridge
