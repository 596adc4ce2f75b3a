// The text delivery tasks: the worker posts, for the message it was started for, whether the
// server acknowledged it, or a status text; the interface shows the matching line.

#include "backend/delivery/text_delivery.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/delivery/own_message.hpp"
#include "delivery_test_support.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::backend {
namespace {

using namespace zb::delivery::testing;

// The test double of the interface: it keeps what the workers posted.
class RecordedResults : public TextDeliveryResults {
 public:
  struct Posted {
    TextChange change;
    Uuid client_event_id;
    TextDeliveryResult result;
  };
  void post(TextChange change, const Uuid& client_event_id, TextDeliveryResult result) override {
    posted.push_back({change, client_event_id, std::move(result)});
  }
  std::vector<Posted> posted;
};

constexpr std::int64_t kNow = 70'000;

// What another pass leaves of the queued text "{0}" once the server acknowledged it: its event
// in the outbox, sent.
constexpr std::string_view kPromotedAndSent =
    "INSERT INTO outbox(client_event_id, conversation_id, event_kind, ciphertext, state,"
    " next_attempt_at_ms, created_at_ms) SELECT client_event_id, conversation_id,"
    " 'm.olm.v2.outbox', x'01', 'sent', created_at_ms, created_at_ms FROM"
    " pending_plaintext_messages WHERE client_event_id = '{0}'; DELETE FROM"
    " pending_plaintext_messages WHERE client_event_id = '{0}'";

class TextDeliveryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    save_own_account();
    server_.set_reply_observer(pin_served_rosters(store_));
  }

  void queue(int event, int conversation, std::string_view kind, std::int64_t at = kNow) {
    ASSERT_TRUE(store::enqueue_pending_plaintext(store_, event_id(event),
                                                 conversation_id(conversation), kind,
                                                 bytes_of("hi"), at));
  }

  // Leaves `event` claimed by another pass for the next 30 s.
  void claim_elsewhere(int event) {
    execute(store_.path, fmt::format("UPDATE pending_plaintext_messages SET state = 'in_flight',"
                                     " lease_until_ms = {} WHERE client_event_id = '{}'",
                                     kNow + 30'000, event_id(event).to_string()));
  }

  // Runs the worker of `change` for `event` and returns what it posted.
  RecordedResults::Posted deliver(TextChange change, int event, std::string origin,
                                  std::string token = "token-1") {
    RecordedResults results;
    run_text_delivery_worker(
        change, {store_, std::move(origin), std::move(token), kOwnDevice, pickle_key_, kNow, event_id(event)},
        results);
    EXPECT_EQ(results.posted.size(), 1u);
    return results.posted.empty() ? RecordedResults::Posted{change, {}, std::string()}
                                  : std::move(results.posted.front());
  }

  // Every conversation has one recipient, except conversation 2, which is gone.
  Reply answer(const ReceivedRequest& request) {
    if (request.method == "POST") {
      if (post_status_ != 200) return json_reply("", post_status_);
      return json_reply(fmt::format(
          R"({{"server_sequence":{},"event_order":1,"duplicate":false,"rosters":[{{"account_id":"{}",)"
          R"("sequence":1,"head_hash":"{}","revocation_epoch":0}}]}})",
          ++sequence_, account_id(2).to_string(), head_hash(2)));
    }
    const auto conversation =
        uuid(request.target.substr(std::string_view("/v2/conversations/").size(), 36));
    if (conversation == conversation_id(2)) return json_reply("", 404);
    return json_reply(roster_json(
        conversation, {{account_id(2), 1, head_hash(2), 0, {{peer_.device_id, peer_.key_bundle()}}}}));
  }

  Peer peer_ = make_peer(device_id(2));
  int sequence_ = 0;
  unsigned post_status_ = 200;
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest& r) { return answer(r); }};
};

TEST_F(TextDeliveryTest, ReportsOnTheMessageItWasStartedFor) {
  queue(1, 1, "text");
  const auto posted = deliver(TextChange::new_message, 1, server_.origin());
  EXPECT_EQ(posted.client_event_id, event_id(1));
  EXPECT_EQ(posted.result, TextDeliveryResult(MessageDelivered{true}));
  EXPECT_EQ(text_delivery_status(posted.change, posted.result), "Сообщение доставлено в облако");

  // An older row goes out with the task, but its own row is not due yet: the task says so.
  queue(2, 3, "text", kNow - 10);
  queue(3, 1, "reply", kNow + 10);
  const auto reply = deliver(TextChange::reply, 3, server_.origin());
  EXPECT_EQ(reply.result, TextDeliveryResult(MessageDelivered{false}));
  EXPECT_EQ(text_delivery_status(reply.change, reply.result), "Ответ ждёт сеть");
  EXPECT_EQ(rows("SELECT state FROM outbox WHERE client_event_id = '" + event_id(2).to_string() + "'"),
            (Rows{{"sent"}}));
}

TEST_F(TextDeliveryTest, OfflineTheChangeWaitsWithoutAnAttempt) {
  queue(1, 1, "edit");
  const auto posted = deliver(TextChange::edit, 1, refused_origin());
  EXPECT_EQ(text_delivery_status(posted.change, posted.result), "Изменение ждёт сеть");
  EXPECT_EQ(rows("SELECT attempt_count, next_attempt_at_ms, last_error FROM pending_plaintext_messages"),
            (Rows{{"0", std::to_string(kNow + 5'000), "offline; waiting for network"}}));
}

// A message that another pass claimed first is reported as that pass leaves it: the task waits
// for the claim to end rather than reporting a message it could not reach as waiting.
TEST_F(TextDeliveryTest, AMessageAnotherPassHoldsIsReportedOnceThatPassLetsItGo) {
  queue(1, 1, "text");
  claim_elsewhere(1);
  std::thread other_pass([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(store::record_plaintext_failure(store_, event_id(1), kNow, "refused by peer"));
  });
  const auto posted = deliver(TextChange::new_message, 1, server_.origin());
  other_pass.join();
  EXPECT_EQ(posted.result,
            TextDeliveryResult(std::string("Сообщение не отправлено: сервер отклонил отправку")));
}

// A message behind an earlier one of its conversation that another pass holds waits for that
// pass, then goes out with the task's steps run again.
TEST_F(TextDeliveryTest, AMessageHeldBehindAnEarlierOneGoesOutOnceThatOneHas) {
  queue(1, 1, "text", kNow - 1);
  queue(2, 1, "text");
  claim_elsewhere(1);
  std::thread other_pass([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    execute(store_.path,
            fmt::format(kPromotedAndSent, event_id(1).to_string()));
  });
  const auto started = std::chrono::steady_clock::now();
  const auto posted = deliver(TextChange::new_message, 2, server_.origin());
  const auto took = std::chrono::steady_clock::now() - started;
  other_pass.join();
  EXPECT_EQ(posted.result, TextDeliveryResult(MessageDelivered{true}));
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_EQ(rows("SELECT client_event_id, state FROM outbox ORDER BY created_at_ms"),
            (Rows{{event_id(1).to_string(), "sent"}, {event_id(2).to_string(), "sent"}}));
}

// The store cannot be opened for a while as the task starts to wait for another pass that
// holds its message: a read that failed says nothing about the row, so the task waits on and
// reports what that pass makes of it, delivered or left waiting for the network.
TEST_F(TextDeliveryTest, AStoreThatCannotBeReadForAWhileIsNoAnswer) {
  for (const bool other_pass_delivers : {true, false}) {
    SCOPED_TRACE(other_pass_delivers ? "delivered" : "left waiting");
    execute(store_.path, "DELETE FROM pending_plaintext_messages; DELETE FROM outbox");
    queue(1, 1, "text");
    claim_elsewhere(1);
    const OwnMessage own(store_, event_id(1));
    const std::filesystem::path folder = folder_.path();
    const std::filesystem::path away = folder.string() + "-away";
    std::filesystem::rename(folder, away);
    std::thread other_pass([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::filesystem::rename(away, folder);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (other_pass_delivers) {
        execute(store_.path, fmt::format(kPromotedAndSent, event_id(1).to_string()));
      } else {
        ASSERT_TRUE(store::reschedule_pending_plaintext(store_, event_id(1), kNow, "offline"));
      }
    });
    int passes = 0;
    const auto settled = delivery::testing::run(
        [&]() -> boost::asio::awaitable<Result<OwnMessageOutcome>> {
          co_return co_await own.settled_outcome(kNow, [&]() -> boost::asio::awaitable<void> {
            ++passes;
            co_return;
          });
        }());
    other_pass.join();
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, OwnMessageOutcome(MessageDelivered{other_pass_delivers}));
    EXPECT_EQ(passes, 0);
  }
}

// Two quick sends: the first task's pass claimed both messages, and hands the second one's event
// to the outbox only after the second task's send pass has claimed its (empty) batch. The
// second task then runs its steps once more rather than report the message as waiting, as it
// does for any due event it finds unclaimed; an event that a pass may not take yet
// (rescheduled while offline) stays waiting without another pass.
TEST_F(TextDeliveryTest, AnEventHandedOverAfterTheTasksSendPassGoesOutWithASecondPass) {
  struct Case {
    std::string name;
    int event;  // in a conversation of the same number, so that each row is due at kNow
    bool event_before_the_task;
    bool other_pass_sends_offline;
    int passes;
    std::size_t posts;
    OwnMessageOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"handed over", 1, false, false, 1, 1, MessageDelivered{true}},
      {"handed over, then rescheduled offline", 3, false, true, 0, 0, MessageDelivered{false}},
      {"in the outbox before the task, unclaimed", 4, true, false, 1, 1, MessageDelivered{true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.event, c.event, "text");
    const auto other_pass = [&] {
      ASSERT_TRUE(delivery::testing::run(
          delivery::encrypt_pending_plaintext(api_client(server_.origin()), kNow, 32, random_)));
      if (c.other_pass_sends_offline) {
        ASSERT_TRUE(
            delivery::testing::run(delivery::send_outbox_events(quick_client(refused_origin()), kNow)));
      }
    };
    if (c.event_before_the_task) other_pass();
    const OwnMessage own(store_, event_id(c.event));
    if (!c.event_before_the_task) other_pass();
    const std::size_t posts_before = server_.requests().size();
    int passes = 0;
    const auto quick = quick_client(server_.origin());
    const auto settled = delivery::testing::run(
        [&]() -> boost::asio::awaitable<Result<OwnMessageOutcome>> {
          co_return co_await own.settled_outcome(kNow, [&]() -> boost::asio::awaitable<void> {
            ++passes;
            (void)co_await delivery::send_outbox_events(quick, kNow);
          });
        }());
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, c.outcome);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(server_.requests().size() - posts_before, c.posts);
  }
}

// Quick sends take turns at a conversation's rows: a task whose steps find the row taken by
// another pass, which then lets it go unsent, keeps trying as long as the others keep working,
// rather than report a message it will reach on its next turn as waiting.
TEST_F(TextDeliveryTest, AMessageThatOtherPassesKeepTakingGoesOutOnItsTurn) {
  constexpr int kLostTurns = 4;
  queue(1, 1, "text");
  const OwnMessage own(store_, event_id(1));
  std::vector<std::thread> other_passes;
  int passes = 0;
  const auto client = api_client(server_.origin());
  const auto quick = quick_client(server_.origin());
  const auto settled = delivery::testing::run(
      [&]() -> boost::asio::awaitable<Result<OwnMessageOutcome>> {
        co_return co_await own.settled_outcome(kNow, [&]() -> boost::asio::awaitable<void> {
          if (++passes <= kLostTurns) {
            // Another pass claims the row first and hands it back, held behind its own rows.
            claim_elsewhere(1);
            other_passes.emplace_back([this] {
              std::this_thread::sleep_for(std::chrono::milliseconds(30));
              ASSERT_TRUE(store::release_queue_item(store_, "pending_plaintext_messages",
                                                    event_id(1)));
            });
            co_return;
          }
          (void)co_await delivery::encrypt_pending_plaintext(client, kNow, 32, random_);
          (void)co_await delivery::send_outbox_events(quick, kNow);
        });
      }());
  for (auto& pass : other_passes) pass.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, OwnMessageOutcome(MessageDelivered{true}));
  EXPECT_EQ(passes, kLostTurns + 1);
}

// Other passes take the conversation's earlier texts one at a time, each while the task's
// steps run, so that every run finds the task's row held behind one of them and every look in
// between finds it ready: the task keeps running its steps until its row goes out, rather than
// report as waiting for the network a message that nothing holds.
TEST_F(TextDeliveryTest, AMessageBehindTextsThatOtherPassesSendGoesOutOnItsTurn) {
  constexpr int kEarlier = 5;
  for (int event = 1; event <= kEarlier; ++event) {
    queue(event, 1, "text", kNow - kEarlier + event - 1);
  }
  queue(kEarlier + 1, 1, "text");
  const auto client = api_client(server_.origin());
  const auto quick = quick_client(server_.origin());
  ASSERT_TRUE(
      delivery::testing::run(delivery::encrypt_pending_plaintext(client, kNow, 32, random_)));
  const OwnMessage own(store_, event_id(kEarlier + 1));
  int passes = 0;
  const auto settled = delivery::testing::run(
      [&]() -> boost::asio::awaitable<Result<OwnMessageOutcome>> {
        co_return co_await own.settled_outcome(kNow, [&]() -> boost::asio::awaitable<void> {
          const int taken = ++passes;
          const std::string earlier =
              taken <= kEarlier ? event_id(taken).to_string() : std::string();
          if (!earlier.empty()) {
            execute(store_.path, fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms"
                                             " = {} WHERE client_event_id = '{}'",
                                             kNow + 30'000, earlier));
          }
          (void)co_await delivery::send_outbox_events(quick, kNow);
          if (!earlier.empty()) {
            execute(store_.path, fmt::format("UPDATE outbox SET state = 'sent', lease_until_ms ="
                                             " NULL WHERE client_event_id = '{}'",
                                             earlier));
          }
        });
      }());
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, OwnMessageOutcome(MessageDelivered{true}));
  EXPECT_EQ(passes, kEarlier + 1);
}

// A row that failed reports a fixed text for the error it keeps, in either queue, and keeps
// the error itself; a row that waits for the network, even after earlier refusals, reports
// the waiting text.
TEST_F(TextDeliveryTest, AFailedRowReportsItsOwnError) {
  struct Case {
    std::string name;
    int conversation;
    std::string setup;  // SQL run on the queued row, "{}" being its id
    bool offline;
    TextDeliveryResult result;
    std::string kept_error;  // the row's own text afterwards, in whichever queue holds it
  };
  const std::vector<Case> cases = {
      {"roster refused", 2, "", false,
       std::string("Сообщение не отправлено: чат больше недоступен"),
       "conversation is no longer available"},
      {"post refused", 1, "", false,
       std::string("Сообщение не отправлено: сервер отклонил отправку"),
       "server returned HTTP 500"},
      {"failed for good earlier", 1,
       "UPDATE pending_plaintext_messages SET attempt_count = 10, last_error = 'kept reason'"
       " WHERE client_event_id = '{}'",
       false, std::string("Сообщение не отправлено: сервер отклонил отправку"), "kept reason"},
      {"offline after refusals", 1,
       "UPDATE pending_plaintext_messages SET attempt_count = 3, last_error = 'kept reason'"
       " WHERE client_event_id = '{}'",
       true, MessageDelivered{false}, "offline; waiting for network"},
  };
  int event = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute(store_.path, "DELETE FROM pending_plaintext_messages; DELETE FROM outbox");
    queue(event, c.conversation, "text");
    if (!c.setup.empty()) {
      execute(store_.path, fmt::format(fmt::runtime(c.setup), event_id(event).to_string()));
    }
    post_status_ = c.name == "post refused" ? 500 : 200;
    const auto posted =
        deliver(TextChange::new_message, event, c.offline ? refused_origin() : server_.origin());
    EXPECT_EQ(posted.result, c.result);
    const std::string id = event_id(event).to_string();
    EXPECT_EQ(rows("SELECT last_error FROM pending_plaintext_messages WHERE client_event_id = '" +
                   id + "' UNION ALL SELECT last_error FROM outbox WHERE client_event_id = '" +
                   id + "'"),
              (Rows{{c.kept_error}}));
    if (const auto* error = std::get_if<std::string>(&c.result)) {
      EXPECT_EQ(text_delivery_status(posted.change, posted.result), *error);
    } else {
      EXPECT_EQ(text_delivery_status(posted.change, posted.result),
                "Офлайн · сообщение ждёт сеть");
    }
    ++event;
  }
}

// A row that fails every time reports its error from the first task on, and keeps reporting it
// once the queue has given up on it.
TEST_F(TextDeliveryTest, APermanentlyFailingRowReportsItsErrorThroughTheTask) {
  queue(1, 2, "text");
  for (std::uint32_t task = 1; task <= store::kQueueAttemptLimit + 1; ++task) {
    SCOPED_TRACE(task);
    execute(store_.path, "UPDATE pending_plaintext_messages SET next_attempt_at_ms = 0");
    const auto posted = deliver(TextChange::new_message, 1, server_.origin());
    EXPECT_EQ(text_delivery_status(posted.change, posted.result),
              "Сообщение не отправлено: чат больше недоступен");
  }
  EXPECT_EQ(rows("SELECT attempt_count FROM pending_plaintext_messages"), (Rows{{"10"}}));
}

TEST_F(TextDeliveryTest, FailuresBeforeTheSendPassAreStatusTexts) {
  queue(1, 1, "text");
  for (const std::string token : {"", " \t"}) {
    const auto posted = deliver(TextChange::new_message, 1, server_.origin(), token);
    EXPECT_EQ(posted.result, TextDeliveryResult(std::string("Не удалось запустить E2EE")));
  }
  EXPECT_EQ(rows("SELECT state, lease_until_ms FROM pending_plaintext_messages"),
            (Rows{{"pending", "NULL"}}));

  // The queue cannot be claimed: the failure's message follows the change's prefix.
  store_.path = folder_.path() / "missing" / "client.sqlite3";
  const auto claim = store::claim_pending_plaintexts(store_, kNow, 32);
  ASSERT_FALSE(claim);
  const auto posted = deliver(TextChange::reply, 1, server_.origin());
  EXPECT_EQ(posted.result,
            TextDeliveryResult(std::string("Ответ ждёт сеть: локальное хранилище недоступно")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TextDeliveryTest, EveryChangeHasItsOwnStatusLines) {
  struct Case {
    TextChange change;
    std::string delivered;
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {TextChange::new_message, "Сообщение доставлено в облако", "Офлайн · сообщение ждёт сеть"},
      {TextChange::reply, "Ответ доставлен в облако", "Ответ ждёт сеть"},
      {TextChange::edit, "Сообщение изменено", "Изменение ждёт сеть"},
      {TextChange::deletion, "Удаление синхронизировано", "Удаление ждёт сеть"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_delivery_status(c.change, MessageDelivered{true}), c.delivered);
    EXPECT_EQ(text_delivery_status(c.change, MessageDelivered{false}), c.waiting);
    EXPECT_EQ(text_delivery_status(c.change, std::string("Не удалось запустить E2EE")),
              "Не удалось запустить E2EE");
  }
}

}  // namespace
}  // namespace zb::backend
