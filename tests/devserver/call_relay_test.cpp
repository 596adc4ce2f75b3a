// The call signals on the devserver's /v2/ws: a signal between the two devices of a
// conversation is relayed to every socket of its target, stamped with the sender's device, in
// sending order; anything else is dropped while the socket stays open and keeps relaying. The
// push notifications go on beside them.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devserver/call_sockets.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/clock.hpp"
#include "zb/sync/push_listener.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Uuid kCall = Uuid::parse("c0000000-0000-4000-8000-0000000000ca").value();
const Uuid kEvent = Uuid::parse("e0000000-0000-4000-8000-000000000001").value();

std::string ciphertext(std::string_view name) {
  // Nothing is encrypted: the name is merely base64 encoded, so "offer" becomes "b2ZmZXI=". A test
  // can thus recognise its signal by name in what arrives and in the log.
  return base64_encode(name, Base64::std_padded);
}

// Each test gets a caller and a callee who share a direct conversation, and an outsider who is set
// up the same way but does not belong to it.
class CallRelay : public CallSockets {
 protected:
  void SetUp() override {
    CallSockets::SetUp();
    if (HasFatalFailure()) return;
    for (std::optional<MessagingDevice>* device : {&caller, &callee, &outsider}) {
      auto ready = ready_device(*server, random);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
    auto made = create_conversation(*server, *caller, "direct", {callee->session.device_id});
    ASSERT_TRUE(made) << made.error().to_string();
    conversation = *made;
  }

  // What the client writes for one signal of the call.
  std::string signal(const MessagingDevice& target, std::string_view name) const {
    // Filled by position, so the order must match the struct. It carries no sender, because the
    // devserver adds that while relaying.
    return wire::write_outgoing_rtc_signal({"webrtc",
                                            1,
                                            kCall,
                                            conversation,
                                            target.session.device_id,
                                            {wire::RtcSignalPayload::Opaque{ciphertext(name)}}});
  }

  // The envelope that reaches `target` for `signal(target, name)` sent by `sender`.
  std::string relayed(const MessagingDevice& sender, const MessagingDevice& target,
                      std::string_view name) const {
    // Compared as exact text, so key order and the absence of spaces matter. The sender stands
    // between the conversation and the target; doubled braces are literal ones for fmt.
    return fmt::format(R"({{"type":"webrtc","version":1,"call_id":"{}","conversation_id":"{}",)"
                       R"("sender_device_id":"{}","target_device_id":"{}",)"
                       R"("payload":{{"kind":"opaque","ciphertext":"{}"}}}})",
                       kCall.to_string(), conversation.to_string(),
                       sender.session.device_id.to_string(), target.session.device_id.to_string(),
                       ciphertext(name));
  }

  void expect_text(net::WebSocketConnection& socket, std::string_view expected) {
    // Takes whatever comes next on the socket, so a call also fails when an unexpected message
    // arrives first. This is how the tests check order and that dropped signals stay away.
    auto message = next_message(socket);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->kind, net::WebSocketMessageKind::text);
    EXPECT_EQ(message->data, expected);
  }

  std::optional<MessagingDevice> caller, callee, outsider;
  Uuid conversation;
};

TEST_F(CallRelay, SignalsPassBothWaysStampedWithTheirSender) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto callee_socket = open_as(*callee);
  ASSERT_TRUE(callee_socket) << callee_socket.error().to_string();

  send(**caller_socket, signal(*callee, "offer"));
  // A sender written by the client is not believed.
  std::string forged = signal(*callee, "forged");
  // Puts the outsider's id exactly where the relay writes the sender. The expected envelope names
  // the caller and has one sender member, so the value from the client must be replaced, neither
  // kept nor doubled.
  forged.insert(forged.find("\"target_device_id\""),
                "\"sender_device_id\":\"" + outsider->session.device_id.to_string() + "\",");
  send(**caller_socket, forged);
  expect_text(**callee_socket, relayed(*caller, *callee, "offer"));
  expect_text(**callee_socket, relayed(*caller, *callee, "forged"));

  send(**callee_socket, signal(*caller, "answer"));
  auto answer = next_message(**caller_socket);
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The client's own reader takes it.
  auto envelope = wire::read<wire::RtcSignalEnvelope>(std::string_view(answer->data));
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  EXPECT_EQ(envelope->sender_device_id, callee->session.device_id);
  EXPECT_EQ(envelope->target_device_id, caller->session.device_id);
  EXPECT_EQ(envelope->call_id, kCall);
  EXPECT_EQ(envelope->conversation_id, conversation);
  EXPECT_EQ(std::get<wire::RtcSignalPayload::Opaque>(envelope->payload.variant).ciphertext,
            ciphertext("answer"));

  // The log names neither a ciphertext nor a bearer token.
  const std::string log = server->log() + server->output();
  // Looks for the encoded form, since that is how the names travel in the payload.
  for (const std::string_view name : {"offer", "forged", "answer"}) {
    EXPECT_THAT(log, Not(HasSubstr(ciphertext(name))));
  }
  EXPECT_THAT(log, Not(HasSubstr(caller->session.access_token)));
  EXPECT_THAT(log, Not(HasSubstr(callee->session.access_token)));
}

TEST_F(CallRelay, ABurstArrivesWholeAndInOrder) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto callee_socket = open_as(*callee);
  ASSERT_TRUE(callee_socket) << callee_socket.error().to_string();
  constexpr int kBurst = 500;
  // Sends the whole burst before the first read, so the signals have to wait in order on the way
  // to the callee. They are small enough for all 500 to fit, unlike the large ones of the next
  // test.
  const auto outcome = runtime.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < kBurst; ++i) {
      if (auto sent = co_await (*caller_socket)->send_text(signal(*callee, fmt::format("s{}", i)));
          !sent) {
        co_return sent;
      }
    }
    co_return Status{};
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    // The names run from s0 to s499, so a lost, repeated or swapped signal shows at the index
    // where it happened.
    expect_text(**callee_socket, relayed(*caller, *callee, fmt::format("s{}", i)));
    // Stops at the first mismatch; after a lost signal, the remaining comparisons would fail as
    // well.
    if (HasFailure()) return;
  }
}

TEST_F(CallRelay, ATargetThatReadsNothingIsDroppedOnceItsQueueIsFull) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto stuck = open_as(*callee);
  ASSERT_TRUE(stuck) << stuck.error().to_string();
  // Large signals, so that the connection's buffers fill long before the last one.
  const std::string large(45 * 1024, 'L');
  // Base64 turns 45 KiB into 60 KiB, which with the envelope stays below the 64 KiB limit, so no
  // signal is dropped for its size. A thousand of them come to about 60 MB.
  constexpr int kSignals = 1000;
  // Sends everything while nothing is read from the stuck socket. The sends must still succeed, so
  // a slow target may not hold up the sender.
  const auto sent = runtime.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < kSignals; ++i) {
      if (auto done = co_await (*caller_socket)->send_text(signal(*callee, large)); !done) {
        co_return done;
      }
    }
    co_return Status{};
  }());
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The sender's socket is untouched.
  ASSERT_EQ(device_hook(*caller, "send", "fine"), "1");
  expect_text(**caller_socket, "fine");
  int received = 0;
  // Drains what was already on its way when the server gave up. The loop ends on a failed read; a
  // message of kind closed would fail the assertion, so the connection has to end without one.
  while (true) {
    auto message = next_message(**stuck);
    if (!message) break;
    ASSERT_EQ(message->kind, net::WebSocketMessageKind::text);
    ++received;
  }
  // Fewer signals than were sent means that the rest went with the connection; the log line shows
  // the server cut it on purpose.
  EXPECT_LT(received, kSignals);
  EXPECT_THAT(server->log(), HasSubstr("dropped a client that reads nothing"));
}

TEST_F(CallRelay, WhatIsNoSignalOfTheConversationIsDroppedAndTheSocketGoesOn) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto callee_socket = open_as(*callee);
  ASSERT_TRUE(callee_socket) << callee_socket.error().to_string();
  auto outsider_socket = open_as(*outsider);
  ASSERT_TRUE(outsider_socket) << outsider_socket.error().to_string();

  // Works on a copy and changes the first match. If the text to replace is missing,
  // std::string::replace throws, so a case cannot run with an unmodified signal by mistake.
  const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    // Not owned: points into the sockets opened above, which outlive the cases.
    net::WebSocketConnection* from;
    std::string text;
  };
  // The cases for type, version and size each change one thing in an otherwise valid signal. For
  // the last, 70 KiB becomes about 93 KiB in base64, well over the limit.
  const std::vector<Case> cases = {
      {"to_a_device_outside", caller_socket->get(), signal(*outsider, "to-outsider")},
      {"from_a_device_outside", outsider_socket->get(), signal(*callee, "from-outsider")},
      {"type_in_capitals", caller_socket->get(),
       replaced(signal(*callee, "capitals"), "\"webrtc\"", "\"WebRTC\"")},
      {"version_2", caller_socket->get(),
       replaced(signal(*callee, "version"), "\"version\":1", "\"version\":2")},
      {"not_json", caller_socket->get(), "{\"type\":\"webrtc\","},
      {"over_64_kib", caller_socket->get(), signal(*callee, std::string(70 * 1024, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(*c.from, c.text);
    // Acts as a marker: the callee's next message must be this signal, so a relayed bad one would
    // show up in its place. It also proves that the caller's socket survived the bad message.
    send(**caller_socket, signal(*callee, "after-" + c.name));
    expect_text(**callee_socket, relayed(*caller, *callee, "after-" + c.name));
  }
  // Nothing reached the outsider, and every socket is still open.
  ASSERT_EQ(device_hook(*outsider, "send", "hello"), "1");
  expect_text(**outsider_socket, "hello");
  send(**outsider_socket, signal(*callee, "late"));
  // Sent in the other direction, to show that the callee's socket still relays and the caller's
  // still receives.
  send(**callee_socket, signal(*caller, "still-open"));
  expect_text(**caller_socket, relayed(*callee, *caller, "still-open"));
  EXPECT_THAT(server->log(), HasSubstr("dropped a message over 64 KiB"));
}

TEST_F(CallRelay, EverySocketOfTheTargetGetsEachSignalBesideItsNotifications) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto first = open_as(*callee);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = open_as(*callee);
  ASSERT_TRUE(second) << second.error().to_string();

  send(**caller_socket, signal(*callee, "both"));
  // Both sockets belong to one device and each must get its own copy; delivery to the first may
  // not use up the signal.
  expect_text(**first, relayed(*caller, *callee, "both"));
  expect_text(**second, relayed(*caller, *callee, "both"));

  // A new event for the callee still tells its sockets to sync.
  auto rosters = current_rosters(*server, *caller, conversation);
  ASSERT_TRUE(rosters) << rosters.error().to_string();
  // The event is addressed to the callee's device and carries the rosters fetched just before as
  // the caller.
  auto reply = post(
      *server, "/v2/events",
      event_body(kEvent, conversation, {{callee->session.device_id, "eA"}}, rosters_json(*rosters)),
      caller->session.access_token);
  ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().to_string());
  // A notification is the bare word, not an envelope, and shares the socket with the signals. The
  // relayed signal has been read already, so this must be the next message.
  expect_text(**first, "sync");
  expect_text(**second, "sync");
}

TEST_F(CallRelay, ThePushListenerOnTheSamePathWakesOnEventsAndSignals) {
  auto caller_socket = open_as(*caller);
  ASSERT_TRUE(caller_socket) << caller_socket.error().to_string();
  auto rosters = current_rosters(*server, *caller, conversation);
  ASSERT_TRUE(rosters) << rosters.error().to_string();
  // Sets off three wakeups one after the other, by hook text, event and call signal, and waits
  // after each, so every recorded result belongs to one cause.
  const auto woken = runtime.run([&]() -> asio::awaitable<Result<std::vector<sync::WaitEnd>>> {
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the detached listener, which nothing here waits for.
    auto wakeup = std::make_shared<sync::SyncWakeup>(executor);
    asio::co_spawn(
        executor,
        sync::run_push_socket(server->origin(), callee->session.access_token, wakeup, steady_sleep),
        asio::detached);
    const Sleeper sleeper = steady_sleep;
    // The listener is connected once the send hook finds its socket; that text wakes it too.
    asio::steady_timer timer(executor);
    // Tries at most 250 times with 20 ms between, about 5 seconds. If the listener never connects,
    // the loop simply ends and the first wait has nothing to wake it.
    for (int attempt = 0; attempt < 250 && device_hook(*callee, "send", "") != "1"; ++attempt) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<sync::WaitEnd> ends;
    ends.push_back(co_await wakeup->wait_for(sleeper, std::chrono::seconds(5)));

    auto reply = post(*server, "/v2/events",
                      event_body(kEvent, conversation, {{callee->session.device_id, "eA"}},
                                 rosters_json(*rosters)),
                      caller->session.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    ends.push_back(co_await wakeup->wait_for(sleeper, std::chrono::seconds(5)));

    co_await (*caller_socket)->send_text(signal(*callee, "wake"));
    ends.push_back(co_await wakeup->wait_for(sleeper, std::chrono::seconds(5)));
    co_return ends;
  }());
  ASSERT_TRUE(woken) << woken.error().to_string();
  // A wait that ran into its 5 seconds would end differently, so three equal entries mean that
  // each cause woke the listener in time.
  EXPECT_EQ(*woken, std::vector<sync::WaitEnd>(3, sync::WaitEnd::wakeup));
}

}  // namespace
}  // namespace zb::test
