// The message actions against the devserver with a peer account and the real delivery pass: a
// text, a reply, an edit and a deletion each report their own delivery and reach the peer's
// stream in that order, with the bodies the peer reads back; a send while the server is down
// waits for the network and goes out once later; two quick sends each report on their own
// message; and a retry resets only an entry whose attempts are used up.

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
#include "zb/store/plaintext_queue.hpp"

namespace zb::bridge {
namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// A text that waited for the network goes out with the sync loop's next pass, which comes up to
// 30 seconds after the last good one; the margin is for a loaded machine.
constexpr std::chrono::seconds kNextTimedPass{45};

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

// Every status `backend` shows from now on, in order. A log that clears each status once it
// has noted it also sees a status set again with the same text.
class StatusLog {
 public:
  explicit StatusLog(ChatBackend& backend, bool clear_each = false) {
    QObject::connect(&backend, &ChatBackend::statusChanged, &backend, [this, &backend, clear_each] {
      if (backend.status().isEmpty()) return;
      statuses_.push_back(backend.status().toStdString());
      if (clear_each) backend.setStatus(QString());
    });
  }
  bool saw(const std::string& status) const {
    return std::ranges::find(statuses_, status) != statuses_.end();
  }
  std::size_t size() const { return statuses_.size(); }
  std::string all() const {
    std::string joined;
    for (const auto& status : statuses_) joined += status + " | ";
    return joined;
  }

 private:
  std::vector<std::string> statuses_;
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
  }
  // The sync loop's next pass after the server is back takes the waiting text along.
  ASSERT_TRUE(test::spin_until([&] { return sent_to_peer() > 0; },
                               kNextTimedPass));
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
  ASSERT_TRUE(test::spin_until([&] { return log.size() == 4; })) << log.all();
  EXPECT_EQ(log.all(), "Сообщение сохранено · отправляем… | Сообщение сохранено · отправляем… | "
                       "Сообщение доставлено в облако | Сообщение доставлено в облако | ");
  ASSERT_EQ(backend.message_count(), 3);
  EXPECT_FALSE(backend.message_is_pending(1));
  EXPECT_FALSE(backend.message_is_pending(2));
  // Two passes send side by side, so the server may take either text first.
  auto received = received_by_peer();
  std::ranges::sort(received);
  EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{{"text", "второе"},
                                                                       {"text", "первое"}}));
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
  ASSERT_TRUE(test::spin_until([&] { return sent_to_peer() > 0; },
                               kNextTimedPass));
  EXPECT_EQ(received_by_peer(),
            (std::vector<std::pair<std::string, std::string>>{{"text", "упрямое"}}));
}

}  // namespace
}  // namespace zb::bridge
