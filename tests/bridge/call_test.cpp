// Calls on the bridge, through the invokables and the shared flags, with scripted call tasks
// and a scripted engine: starting, the phases a poll folds in, how a call's end is shown,
// answering and rejecting, muting, and the refusal while the program has no call engine.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/call_script.hpp"
#include "bridge/conversation_fixture.hpp"
#include "webrtc_call/webrtc_call_engine.hpp"

namespace zb::bridge {
namespace {

using ::testing::ElementsAre;
using wire::CallControlAction;

// A backend whose calls run on the scripted call tasks and engine.
class CallFixture : public ConversationFixture {
 protected:
  // The base fixture fills environment_ first. The engine factory and the three call tasks are
  // then swapped for scripted ones, and the install comes last so that what is installed already
  // carries all four replacements. A replacement added after the install line could go unnoticed
  // by the backend.
  void SetUp() override {
    ConversationFixture::SetUp();
    // Each call of the factory makes a new engine, but all of them refer to the one script_, so a
    // test steers whichever engine the backend happens to run without ever holding it.
    environment_.call_engine = [this] { return std::make_unique<ScriptedEngine>(script_); };
    environment_.tasks.start_call_session =
        [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
               backend::SharedCallFlags flags, Uuid, backend::CallEngine& engine, const Clock&,
               RandomSource&) {
          // The lambda only forwards and is no coroutine itself. scripted_session takes the script
          // by pointer and its other inputs by value, so its frame owns them after the lambda has
          // returned. The engine stays a reference and must outlive the session.
          return scripted_session(&script_, "call_offer", std::move(inputs), std::move(offer),
                                  std::move(flags), backend::CallRole::initiator, engine);
        };
    // Differs from the start task in the recorded kind, "call_answer", and in the role, answerer.
    // Both go through scripted_session, so an answered call obeys the same connect, finish and
    // fault switches as a dialed one.
    environment_.tasks.answer_call_session =
        [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
               backend::SharedCallFlags flags, backend::CallEngine& engine, const Clock&,
               RandomSource&) {
          return scripted_session(&script_, "call_answer", std::move(inputs), std::move(offer),
                                  std::move(flags), backend::CallRole::answerer, engine);
        };
    environment_.tasks.send_call_control =
        [this](backend::CallTaskInputs inputs, const wire::CallOfferContent& offer,
               wire::CallControlAction action, const Clock&, RandomSource&) {
          // The offer arrives by reference, but scripted_control takes it by value. The copy is
          // made when the coroutine is created, so the caller's offer may be gone by the time the
          // control is recorded.
          return scripted_control(&script_, std::move(inputs), offer, action);
        };
    install_backend_environment(environment_);
  }

  // A backend with a session, its key and kChat, the direct chat with kPeer, selected.
  std::unique_ptr<ChatBackend> signed_in() {
    // The chat is added before start(), so that the backend finds it while loading. A test that
    // needed the chat earlier, to receive an offer in it, has already added it with the same
    // arguments, so this call must stand being repeated.
    add_chat(kChat, "Боб", kPeer, 10);
    auto backend = start();
    // No sign-in runs in these tests: the token, the key and the device id are written straight
    // into the started backend. A test that calls start() alone has none of them and must set what
    // it needs itself.
    ChatBackendState& state = backend->backend_state();
    state.access_token = "token";
    state.pickle_key = net::PickleKey{};
    backend->setDevice_id(q(kDevice.to_string()));
    return backend;
  }

  static std::string offer_json(const wire::CallOfferContent& offer) {
    std::string out;
    wire::write_call_offer_content(out, offer);
    return out;
  }
  static std::string control_json(const wire::CallOfferContent& offer,
                                  wire::CallControlAction action) {
    std::string out;
    // The call id and conversation id are copied from the offer, which ties the control to that
    // call. Pass the offer that dial() returned, or the very offer that was received, or the
    // control speaks of another call.
    wire::write_call_control_content(out, {1, offer.call_id, offer.conversation_id, action});
    return out;
  }
  static wire::CallOfferContent offer_in(const Uuid& chat, std::int64_t issued_at_ms,
                                         std::int64_t lifetime_ms = 60000) {
    // The call id is fixed, so two offers made here belong to the same call even if their times
    // differ; a test that needs a second call replaces call_id. The expiry is derived: issued at
    // kNow with the default lifetime, the offer expires at kNow + 60000.
    return {1, id("c0000000-0000-4000-8000-000000000001"), chat, "a2V5",
            issued_at_ms, issued_at_ms + lifetime_ms};
  }

  // Waits until the scripted tasks have sent exactly these events, in this order. A test waits
  // for every send it causes: the tasks run on workers of their own and write to the script.
  bool sends(const std::vector<std::string>& kinds) {
    // The whole list is compared, not a prefix. The script only grows until reset(), so one
    // surplus or misplaced event can never match again and the wait comes back false.
    return test::spin_until([&] { return script_.sent_kinds() == kinds; });
  }

  // Waits until the call's worker has posted its outcome.
  static bool call_ends(ChatBackend& backend) {
    return test::spin_until([&] { return !backend.call_active(); });
  }

  // The lambdas of SetUp reach this member through the fixture and every engine refers to it, so
  // it has to outlive any call still running. That is one reason why tests wait for the call's end
  // before they return.
  CallScript script_;
};


// The expected call line, phase and detail, in the order in which expect_texts compares them. They
// are views, so give them literals or strings that live until the check is done.
struct CallTexts {
  std::string_view state;
  std::string_view phase;
  std::string_view detail;
};

// Uses EXPECT and not ASSERT, so one wrong text does not hide the other two, and the calling test
// goes on after a mismatch.
void expect_texts(const ChatBackend& backend, const CallTexts& texts) {
  EXPECT_EQ(backend.call_state(), q(texts.state));
  EXPECT_EQ(backend.call_phase(), q(texts.phase));
  EXPECT_EQ(backend.call_detail(), q(texts.detail));
}

// Adds what the call tests share: dialing from the selected chat, and a running event number for
// tests that receive rows in several rounds.
class CallTest : public CallFixture {
 protected:
  // Places a call from kChat and returns its offer.
  wire::CallOfferContent dial(ChatBackend& backend) {
    // With no call active, toggle_call() starts one; with a call active the same invokable hangs
    // up. dial() must therefore be called only when the previous call has ended.
    backend.toggle_call();
    EXPECT_TRUE(backend.call_active());
    // Waits for exactly one event, so the script has to be empty beforehand. This is why the table
    // tests reset it after each case: with an old event left over, the count would go from 1 to 2
    // and could miss the awaited value.
    EXPECT_TRUE(test::spin_until([&] { return script_.sent().size() == 1; }));
    // Without an active call this yields a default offer rather than reading an empty optional, so
    // the failure shows up in the test's own checks.
    return backend.backend_state().active_call.value_or(wire::CallOfferContent{});
  }
  // Numbers the peer's rows after the ones already received.
  std::uint64_t next_event_ = 1;
};

// Covers two refusals: no conversation selected, and a selected conversation that is not direct.
// Token and key are present in both, so the missing peer is the only reason left for refusing.
TEST_F(CallTest, AStartThatCannotCallShowsWhy) {
  {
    auto backend = start();  // no conversation at all
    ChatBackendState& state = backend->backend_state();
    state.access_token = "token";
    state.pickle_key = net::PickleKey{};
    backend->toggle_call();
    EXPECT_EQ(backend->status(), q("Сначала выберите прямой чат"));
    expect_texts(*backend, {"Нет активного звонка", "privacy_error",
                            "Для звонка нужен выбранный прямой чат"});
    EXPECT_FALSE(backend->call_active());
  }
  {
    // The group has three members, so there is no single other device to call. It goes into the
    // store before signed_in() starts the backend that has to know it.
    wire::Conversation group{kOtherChat,
                             wire::ConversationKind::group,
                             {kDevice, kPeer, kOtherPeer},
                             {2026, 12, 14, 9, 0, 0, 0, 0}};
    ASSERT_TRUE(store::upsert_conversation(store_, group, "Команда", std::nullopt));
    auto backend = signed_in();
    // signed_in() leaves kChat selected, where a call would succeed, so the selection is
    // overwritten in the state to put the group in its place.
    backend->backend_state().selected_conversation = kOtherChat;
    backend->toggle_call();
    EXPECT_EQ(backend->status(), q("Для звонка нужен прямой чат"));
    expect_texts(*backend, {"Нет активного звонка", "privacy_error", "UUID собеседника недоступен"});
    EXPECT_FALSE(backend->call_active());
  }
  // Checked once after both blocks: neither refusal may have got as far as a call task, which
  // would have recorded an event.
  EXPECT_TRUE(script_.sent().empty());
}

TEST_F(CallTest, ADialedCallFollowsThePeersAnswerAndTheConnection) {
  auto backend = signed_in();
  // The offer is kept because the peer's answer and hang-up further down must carry its call id
  // and conversation id.
  const wire::CallOfferContent offer = dial(*backend);
  expect_texts(*backend,
               {"Вызываем собеседника…", "dialing", "Отправляем защищённое приглашение"});
  EXPECT_EQ(backend->status(), q("Защищённый звонок · ожидаем собеседника"));
  EXPECT_FALSE(backend->call_muted());
  const std::vector<SentCallEvent> sent = script_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "call_offer");
  EXPECT_EQ(sent[0].peer_device, kPeer);
  EXPECT_EQ(offer.conversation_id, kChat);
  // A dialed offer lives for one minute. The test of the expired offer relies on this same span
  // when it moves the clock.
  EXPECT_EQ(offer.expires_at_ms - offer.issued_at_ms, 60000);

  // Three steps make a peer's control visible: receive() stores the row, the reload brings it into
  // the loaded rows, and the poll turns it into the phase. The texts are checked only after the
  // last of them.
  receive(1, kChat, "call_answer", control_json(offer, CallControlAction::answer));
  backend->reload_selected_conversation();
  backend->refresh_call_state();
  expect_texts(*backend,
               {"Собеседник ответил", "connecting", "Устанавливаем защищённый аудиоканал…"});

  // The running session copies these switches into the shared flags on each pass, about every 2
  // ms, so one poll straight after setting them may still see the old values. The loop below polls
  // until phase and mute have both arrived.
  script_.connect = true;
  script_.peer_speaking = true;
  script_.peer_muted = true;
  ASSERT_TRUE(test::spin_until([&] {
    backend->refresh_call_state();
    return backend->call_phase() == q("connected") && backend->call_peer_muted();
  }));
  expect_texts(*backend, {"Соединение установлено", "connected", "Защищённый аудиоканал активен"});
  EXPECT_TRUE(backend->call_peer_speaking());

  // Connected and then hung up by the peer: the hang-up texts are what a poll leaves.
  receive(2, kChat, "call_hangup", control_json(offer, CallControlAction::hangup));
  backend->reload_selected_conversation();
  backend->refresh_call_state();
  // These texts are short-lived and must be checked before call_ends(): once the worker's outcome
  // is applied, the call line becomes "Нет активного звонка" and the detail changes as well. Only
  // the phase "ended" is the same in both.
  expect_texts(*backend,
               {"Собеседник завершил звонок", "ended", "Собеседник завершил защищённый звонок"});
  ASSERT_TRUE(call_ends(*backend));
  expect_texts(*backend, {"Нет активного звонка", "ended", "Защищённый аудиоканал закрыт"});
  EXPECT_EQ(backend->status(), q("Звонок завершён"));
  EXPECT_FALSE(backend->call_peer_speaking());
  EXPECT_FALSE(backend->call_peer_muted());
  // The end of a call drops both the flags and the offer from the state. Tests that look at the
  // flags around a call's end therefore hold a handle of their own.
  EXPECT_FALSE(backend->backend_state().call_flags);
  EXPECT_FALSE(backend->backend_state().active_call);
}

// Both ways of ending show their own texts at the poll and then share the final ones, because in
// either case the session stops without an error and without ever having connected.
TEST_F(CallTest, APollEndsTheCallOnThePeersRejectOrAnExpiredOffer) {
  struct Case {
    const char* name;
    std::optional<CallControlAction> control;  // none: the offer runs out instead
    CallTexts polled;
  };
  const std::vector<Case> cases = {
      {"rejected",
       CallControlAction::reject,
       {"Собеседник отклонил звонок", "declined", "Собеседник отклонил вызов"}},
      {"expired", std::nullopt,
       {"Не удалось дозвониться", "missed", "Собеседник не ответил в течение минуты"}},
  };
  auto backend = signed_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::CallOfferContent offer = dial(*backend);
    // Holds the shared flags themselves, not their values, so keep_running can be read after the
    // poll whether or not the state still has its handle.
    const backend::SharedCallFlags flags = backend->backend_state().call_flags;
    if (c.control) {
      // The kind is written out since reject is the only control in the table; a case with another
      // action would need the kind that belongs to it. The event number moves on so that each
      // stored row has its own.
      receive(next_event_, kChat, "call_reject", control_json(offer, *c.control));
      ++next_event_;
      backend->reload_selected_conversation();
    } else {
      // Moves the clock by exactly the offer's lifetime, so now equals expires_at_ms. The end
      // instant already counts as expired; no further millisecond is needed.
      clock_.advance(60000);
    }
    backend->refresh_call_state();
    expect_texts(*backend, c.polled);
    // The poll itself tells the session to stop. The scripted session looks at this flag on each
    // pass and returns success once it is cleared, which lets call_ends() below come true.
    EXPECT_FALSE(flags->keep_running);
    // Never connected: the worker's outcome is a missed call.
    ASSERT_TRUE(call_ends(*backend));
    expect_texts(*backend, {"Нет активного звонка", "missed", "Собеседник не ответил или недоступен"});
    EXPECT_EQ(backend->status(), q("Не удалось дозвониться"));
    script_.reset();
  }
}

// Hanging up has two stages: the flag is cleared and the "ending" texts appear at once, while the
// call stays active until the worker's outcome arrives. A poll between the two must not bring
// "connected" back.
TEST_F(CallTest, HangingUpKeepsEndingUntilTheWorkerReports) {
  auto backend = signed_in();
  script_.connect = true;
  const wire::CallOfferContent offer = dial(*backend);
  receive(1, kChat, "call_answer", control_json(offer, CallControlAction::answer));
  backend->reload_selected_conversation();
  ASSERT_TRUE(test::spin_until([&] {
    backend->refresh_call_state();
    return backend->call_phase() == q("connected");
  }));
  const backend::SharedCallFlags flags = backend->backend_state().call_flags;

  // The call is active, so this toggle hangs up. The following checks run without any wait, since
  // they concern what the invokable does before it returns.
  backend->toggle_call();
  EXPECT_FALSE(flags->keep_running);
  expect_texts(*backend, {"Завершаем звонок…", "ending", "Завершаем защищённый аудиоканал"});
  EXPECT_EQ(backend->status(), q("Завершаем звонок…"));
  // Before the worker's outcome is applied, a poll finds the call still connected.
  backend->refresh_call_state();
  expect_texts(*backend, {"Завершаем звонок…", "ending", "Завершаем защищённый аудиоканал"});
  ASSERT_TRUE(call_ends(*backend));
  expect_texts(*backend, {"Нет активного звонка", "ended", "Защищённый аудиоканал закрыт"});
  // The hang-up event is awaited separately because the end of the session does not prove that it
  // has been recorded. The offer was recorded before dial() returned, so it comes first.
  ASSERT_TRUE(test::spin_until([&] { return script_.sent().size() == 2; }));
  EXPECT_THAT(script_.sent_kinds(), ElementsAre("call_offer", "call_hangup"));
  EXPECT_EQ(script_.sent()[1].peer_device, kPeer);
}

// script_.connect stays false, so the session ends with success but unconnected. Hanging up is the
// caller's own act here, yet the result reads "missed" and not "ended".
TEST_F(CallTest, ADialedCallEndedBeforeAnAnswerIsMissed) {
  auto backend = signed_in();
  dial(*backend);
  backend->toggle_call();
  ASSERT_TRUE(call_ends(*backend));
  expect_texts(*backend, {"Нет активного звонка", "missed", "Собеседник не ответил или недоступен"});
  EXPECT_EQ(backend->status(), q("Не удалось дозвониться"));
  // The hang-up goes out on a worker of its own, which records into the script.
  EXPECT_TRUE(sends({"call_offer", "call_hangup"}));
}

// The final phase comes from two inputs: the session's error and whether it ever connected. An
// error decides first; only without one does the connection separate "ended" from "missed".
TEST_F(CallTest, HowTheSessionEndedDecidesTheFinalPhase) {
  struct Case {
    const char* name;
    bool connect;
    std::optional<std::string> error;  // none: a fault inside the session
    std::string_view phase;
    std::string_view detail;
    std::string_view status;
  };
  // The error text selects the phase: a microphone or key error gives "privacy_error", while a
  // lost connection, a timeout and a fault give "network_error". "No media in time" never connects
  // and still is not "missed", because it carries an error. The status repeats the error after
  // "Ошибка звонка: ", except that a fault gets a wording of its own.
  const std::vector<Case> cases = {
      {"connected, then ended", true, "", "ended", "Защищённый аудиоканал закрыт",
       "Звонок завершён"},
      {"never connected", false, "", "missed", "Собеседник не ответил или недоступен",
       "Не удалось дозвониться"},
      {"microphone", true, "Не удалось открыть микрофон", "privacy_error",
       "Нет доступа к микрофону. Проверьте разрешения приватности.",
       "Ошибка звонка: Не удалось открыть микрофон"},
      {"call key", true, "decrypt Olm session", "privacy_error",
       "Не удалось подтвердить защищённый ключ звонка.", "Ошибка звонка: decrypt Olm session"},
      {"lost connection", true, "Соединение потеряно. Позвоните ещё раз", "network_error",
       "Соединение прервано. Проверьте сеть и доступность собеседника.",
       "Ошибка звонка: Соединение потеряно. Позвоните ещё раз"},
      {"no media in time", false, "Не удалось установить звонок за 60 секунд", "network_error",
       "Соединение прервано. Проверьте сеть и доступность собеседника.",
       "Ошибка звонка: Не удалось установить звонок за 60 секунд"},
      {"abnormal end", true, std::nullopt, "network_error",
       "Соединение прервано. Проверьте сеть и доступность собеседника.",
       "Ошибка звонка: Медиасессия аварийно остановлена"},
  };
  // One backend serves all the cases, so a flag or text left behind by one call would show up in
  // the next.
  auto backend = signed_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.connect = c.connect;
    script_.peer_speaking = true;
    dial(*backend);
    // Mutes the call on purpose: without it, the later check that the mute is off would pass even
    // if the end of a call reset nothing.
    backend->toggle_call_mute();
    // peer_speaking serves as a sign that the session has made a pass. Within a pass the
    // connection is written before the speaking flag, so once speaking is seen, call_connected ==
    // false is a result and not merely a session that has not begun.
    ASSERT_TRUE(test::spin_until([&] {
      backend->refresh_call_state();
      return backend->call_peer_speaking() &&
             backend->backend_state().call_flags->call_connected == c.connect;
    }));
    // An empty string still counts as a present error here: finish("") ends the session with
    // success. Only an absent value takes the other branch, where run() throws instead of
    // returning an error.
    if (c.error) {
      script_.finish(*c.error);
    } else {
      script_.fault();
    }
    ASSERT_TRUE(call_ends(*backend));
    expect_texts(*backend, {"Нет активного звонка", c.phase, c.detail});
    EXPECT_EQ(backend->status(), q(c.status));
    EXPECT_FALSE(backend->call_muted());
    EXPECT_FALSE(backend->call_peer_speaking());
    EXPECT_FALSE(backend->call_peer_muted());
    script_.reset();
  }
}

// Each case puts rows straight into the state and answers one by index, so the checks of index,
// kind, content, time, conversation and sender are tried without the store. Only an accepted offer
// may start a call.
TEST_F(CallTest, AnsweringARowChecksTheOfferFirst) {
  struct Case {
    const char* name;
    std::vector<wire::LocalMessage> rows;
    std::int32_t index;
    bool answered;
    std::string_view status;  // empty: unchanged
  };
  // Builds a loaded row by hand. All rows share one event id, and own is passed apart from the
  // sender, so an own row needs both arguments, as the "an own offer" case shows.
  const auto row = [](std::string body, const Uuid& sender, bool own = false,
                      std::string kind = "call_offer") {
    wire::LocalMessage message;
    message.client_event_id = event_id(900);
    message.sender_device_id = sender;
    message.content_kind = std::move(kind);
    message.raw_body.assign(body.begin(), body.end());
    message.own = own;
    return message;
  };
  const auto offer_row = [&](std::int64_t issued, std::int64_t lifetime = 60000,
                             const Uuid& chat = kChat) {
    return row(offer_json(offer_in(chat, issued, lifetime)), kPeer);
  };
  // The time cases stand on the limits. An offer issued at kNow - 60000 expires at kNow and is
  // refused. An offer from the future is accepted up to 5000 ms ahead and refused at 5001. A
  // lifetime of 60000 ms passes and 60001 is refused, although that offer has not run out. A
  // negative index reads row 0, while an index past the end does nothing.
  const std::vector<Case> cases = {
      {"index -3 reads row 0", {offer_row(kNow), row("hi", kPeer, false, "text")}, -3, true, ""},
      {"past the rows", {offer_row(kNow)}, 1, false, ""},
      {"not an offer", {row("hi", kPeer, false, "text")}, 0, false, ""},
      {"unreadable", {row("{\"version\":1", kPeer)}, 0, false,
       "Повреждённое приглашение на звонок"},
      {"expired", {offer_row(kNow - 60000)}, 0, false, "Приглашение на звонок уже истекло"},
      {"issued 5000 ms ahead", {offer_row(kNow + 5000)}, 0, true, ""},
      {"issued 5001 ms ahead", {offer_row(kNow + 5001)}, 0, false,
       "Приглашение на звонок уже истекло"},
      {"a lifetime of 60001 ms", {offer_row(kNow, 60001)}, 0, false,
       "Приглашение на звонок уже истекло"},
      {"another conversation's offer", {offer_row(kNow, 60000, kOtherChat)}, 0, false, ""},
      {"an own offer", {row(offer_json(offer_in(kChat, kNow)), kDevice, true)}, 0, false, ""},
  };
  auto backend = signed_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatBackendState& state = backend->backend_state();
    state.message_rows = c.rows;
    // Ringing and the status "before" are set anew for each case. They make a silent refusal
    // visible as an unchanged status, and let the expired cases show that the ringing stops.
    backend->setIncoming_call(true);
    backend->setStatus(q("before"));
    backend->answer_call(c.index);
    EXPECT_EQ(backend->call_active(), c.answered);
    EXPECT_EQ(backend->status(), c.answered ? q("Защищённый звонок подключается…")
                                 : c.status.empty() ? q("before") : q(c.status));
    // Of the refusals, only the expired ones are checked for clearing the ring; for the others the
    // table says nothing about incoming_call.
    if (c.status == "Приглашение на звонок уже истекло") {
      EXPECT_FALSE(backend->incoming_call());
    }
    if (!c.answered) continue;
    // The phase is "connected" right after answering, although script_.connect is false: for the
    // answering side it does not wait for the engine's report. Accordingly this call finishes as
    // "ended" further down and not as "missed".
    expect_texts(*backend,
                 {"Соединение установлено", "connected", "Аудиопоток защищён отдельным E2EE-ключом"});
    EXPECT_FALSE(backend->incoming_call());
    ASSERT_TRUE(test::spin_until([&] { return !script_.sent().empty(); }));
    EXPECT_EQ(script_.sent().back().kind, "call_answer");
    EXPECT_EQ(script_.sent().back().peer_device, kPeer);
    // The session would otherwise run on, as nothing here clears keep_running. It has to end
    // before the script is reset and the next case answers its row.
    script_.finish("");
    ASSERT_TRUE(call_ends(*backend));
    EXPECT_EQ(backend->call_phase(), q("ended"));
    EXPECT_EQ(backend->status(), q("Звонок завершён"));
    script_.reset();
  }
}

// The offer is stored before the backend starts, so the ringing comes from loading the
// conversation and not from a flag set by the test.
TEST_F(CallTest, RejectingTheRingingOfferTellsThePeer) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "call_offer", offer_json(offer_in(kChat, kNow)));
  auto backend = signed_in();
  ASSERT_TRUE(backend->incoming_call());
  // The call line an earlier call left (a missed call) says nothing of this one.
  backend->setCall_state(q("Пропущенный звонок"));
  backend->reject_incoming_call();
  expect_texts(*backend, {"Нет активного звонка", "declined", "Вы отклонили входящий звонок"});
  EXPECT_EQ(backend->status(), q("Звонок отклонён"));
  EXPECT_FALSE(backend->incoming_call());
  EXPECT_FALSE(backend->backend_state().incoming_offer);
  ASSERT_TRUE(test::spin_until([&] { return !script_.sent().empty(); }));
  EXPECT_THAT(script_.sent_kinds(), ElementsAre("call_reject"));
  EXPECT_EQ(script_.sent()[0].peer_device, kPeer);
  backend->reject_incoming_call();  // nothing rings any more
  EXPECT_EQ(script_.sent().size(), 1u);
}

// What each call row says after the call moved on, on the caller's and on the callee's side:
// the offer row follows the call's controls and the offer's life, a hang-up after an answer
// carries the call's length, counted between the two rows' times (event n is stored at
// 10:00:00 plus n seconds), and nothing else of the rows changes.
struct CallControlRow {
  std::uint64_t event;
  CallControlAction action;
  bool own;
};

// One history of a call and what its rows must show at now_ms. own_offer picks the sender of the
// offer, and each control names its own side, so either party can answer, decline or hang up.
struct CallRowsCase {
  const char* name;
  bool own_offer;
  std::vector<CallControlRow> controls;
  std::int64_t now_ms;
  const char* outcome;
  const char* offer_text;
  int duration;  // of the last row, a hang-up; -1 where none is known
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// instead of the bytes of the struct.
void PrintTo(const CallRowsCase& c, std::ostream* out) { *out << c.name; }

class CallRowsTest : public CallFixture, public ::testing::WithParamInterface<CallRowsCase> {};

// Row 0 is the offer, row 1 a plain text that must stay untouched by the call, and the controls
// follow from row 2. The call's length may appear only on the last row, never on the offer.
TEST_P(CallRowsTest, SayWhatBecameOfTheirCall) {
  const CallRowsCase& c = GetParam();
  add_chat(kChat, "Боб", kPeer, 10);
  const wire::CallOfferContent offer = offer_in(kChat, kNow);
  receive(1, kChat, "call_offer", offer_json(offer), c.own_offer ? kDevice : kPeer);
  receive(2, kChat, "text", "алло");
  for (const CallControlRow& control : c.controls) {
    receive(control.event, kChat, wire::call_control_content_kind(control.action),
            control_json(offer, control.action), control.own ? kDevice : kPeer);
  }
  // The clock is set before start(), since the outcome of an offer without controls depends on the
  // time at which the rows are loaded.
  clock_.set(c.now_ms);
  auto backend = start();
  ASSERT_EQ(backend->message_count(), 2 + static_cast<int>(c.controls.size()));
  EXPECT_EQ(backend->message_call_outcome(0), q(c.outcome));
  EXPECT_EQ(backend->message_at(0), q(c.offer_text));
  EXPECT_EQ(backend->message_is_own(0), c.own_offer);
  EXPECT_EQ(backend->message_call_duration(0), -1);
  EXPECT_EQ(backend->message_call_outcome(1), QString());
  EXPECT_EQ(backend->message_at(1), q("алло"));
  // With no controls the last row is the text message, whose expected duration is -1. With
  // controls it is the last control, and a hang-up has a length only when an answer came before
  // it.
  const int last = backend->message_count() - 1;
  EXPECT_EQ(backend->message_call_duration(last), c.duration);
  if (c.duration >= 0) {
    // Minutes and seconds are padded to two digits: 21 seconds reads 00:21, and 3596 seconds reads
    // 59:56.
    EXPECT_EQ(backend->message_at(last),
              q(fmt::format("Звонок завершён · {:02}:{:02}", c.duration / 60, c.duration % 60)));
  }
  // Without controls the last row is row 1, whose empty outcome has been checked already.
  if (!c.controls.empty()) {
    EXPECT_EQ(backend->message_call_outcome(last), QString());
  }
}

// Lengths are the difference of the event numbers: an answer at 3 and a hang-up at 24 give 21, and
// 3 to 3599 gives 3596. At kNow + 5000 the peer's offer is still "waiting", while an own offer
// with no call running is already "missed". A hang-up without an answer makes the offer
// "cancelled" on both sides.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallRowsTest,
    ::testing::Values(
        CallRowsCase{"PeersOfferThatRings", false, {}, kNow + 5000, "waiting",
                     "☎ Входящий аудиозвонок · Ответить", -1},
        CallRowsCase{"PeersOfferThatRangOut", false, {}, kNow + 60000, "missed",
                     "☎ Входящий аудиозвонок · Пропущенный звонок", -1},
        CallRowsCase{"PeersOfferItsCallerGaveUp", false, {{3, CallControlAction::hangup, false}},
                     kNow + 5000, "cancelled", "☎ Входящий аудиозвонок · Пропущенный звонок", -1},
        CallRowsCase{"PeersOfferDeclinedHere", false, {{3, CallControlAction::reject, true}},
                     kNow + 5000, "declined", "☎ Входящий аудиозвонок · Звонок отклонён", -1},
        CallRowsCase{"PeersCallAnsweredAndEndedHere",
                     false,
                     {{3, CallControlAction::answer, true}, {24, CallControlAction::hangup, true}},
                     kNow + 90000,
                     "answered",
                     "☎ Входящий аудиозвонок · Звонок принят",
                     21},
        CallRowsCase{"OwnOfferWithNoCallRunning", true, {}, kNow + 5000, "missed",
                     "☎ Исходящий аудиозвонок · Нет ответа", -1},
        CallRowsCase{"OwnOfferThatRangOut", true, {}, kNow + 60000, "missed",
                     "☎ Исходящий аудиозвонок · Нет ответа", -1},
        CallRowsCase{"OwnCallGivenUpBeforeAnAnswer", true, {{9, CallControlAction::hangup, true}},
                     kNow + 20000, "cancelled", "☎ Исходящий аудиозвонок · Отменён", -1},
        CallRowsCase{"OwnCallThePeerDeclined", true, {{4, CallControlAction::reject, false}},
                     kNow + 20000, "declined", "☎ Исходящий аудиозвонок · Звонок отклонён", -1},
        CallRowsCase{"OwnCallAnsweredAndEndedByThePeer",
                     true,
                     {{3, CallControlAction::answer, false},
                      {24, CallControlAction::hangup, false}},
                     kNow + 90000,
                     "answered",
                     "☎ Исходящий аудиозвонок · Звонок принят",
                     21},
        CallRowsCase{"OwnCallOfAlmostAnHour",
                     true,
                     {{3, CallControlAction::answer, false},
                      {3599, CallControlAction::hangup, true}},
                     kNow + 4'000'000,
                     "answered",
                     "☎ Исходящий аудиозвонок · Звонок принят",
                     3596}),
    [](const ::testing::TestParamInfo<CallRowsCase>& info) { return info.param.name; });

// The row of a call that moves on is read again: its content stamp changes when the call's
// answer arrives, and when the offer lapses with no reload but the one its time brings.
TEST_F(CallTest, ACallRowsStampFollowsItsCall) {
  add_chat(kChat, "Боб", kPeer, 10);
  const wire::CallOfferContent offer = offer_in(kChat, kNow);
  receive(1, kChat, "call_offer", offer_json(offer));
  auto backend = start();
  // Takes the first row's key, up to the first comma. With a single row there is no comma, find()
  // returns npos and substr() yields the whole string.
  const auto stamp = [&] {
    const std::string keys = backend->message_row_keys().toStdString();
    return keys.substr(0, keys.find(','));
  };
  const std::string ringing = stamp();
  EXPECT_EQ(backend->message_call_outcome(0), q("waiting"));
  backend->reload_selected_conversation();
  EXPECT_EQ(stamp(), ringing) << "an unchanged call keeps its stamp";
  // Reaches the very instant at which the offer expires. No row is added, so the changed stamp can
  // come only from the time.
  clock_.set(kNow + 60000);
  backend->reload_selected_conversation();
  EXPECT_EQ(backend->message_call_outcome(0), q("missed"));
  EXPECT_NE(stamp(), ringing);
}

// A message search that shows an offer without the rest of its call judges the call by all
// the loaded rows.
TEST_F(CallTest, AnOfferFoundBySearchKeepsWhatBecameOfItsCall) {
  add_chat(kChat, "Боб", kPeer, 10);
  const wire::CallOfferContent offer = offer_in(kChat, kNow);
  receive(1, kChat, "call_offer", offer_json(offer), kDevice);
  receive(2, kChat, "call_answer", control_json(offer, CallControlAction::answer));
  receive(9, kChat, "call_hangup", control_json(offer, CallControlAction::hangup));
  clock_.set(kNow + 20000);
  auto backend = start();
  // The word occurs in the text of the offer's row, not in those of the answer and the hang-up, so
  // the search leaves one row. Its outcome must still be "answered", which that row alone cannot
  // tell.
  backend->search_messages(q("исходящий"), false);
  ASSERT_EQ(backend->message_count(), 1);
  EXPECT_EQ(backend->message_content_kind(0), q("call_offer"));
  EXPECT_EQ(backend->message_call_outcome(0), q("answered"));
  backend->clear_message_search();
  ASSERT_EQ(backend->message_count(), 3);
  // The answer is event 2 and the hang-up event 9, so the call lasted 7 seconds.
  EXPECT_EQ(backend->message_call_duration(2), 7);
}

// Two direct chats, "Боб" (kChat, where kPeer's offer rings) and the newer "Вера"; signed in.
class RingingElsewhereTest : public CallTest {
 protected:
  // Uses two event numbers, offer_event for the offer and the next one for the text, so a caller
  // with a running counter moves it on by two. The text comes later, which makes "Вера" the newer
  // chat while "Боб" is the one that rings.
  std::unique_ptr<ChatBackend> ringing_in_bob(std::uint64_t offer_event = 1) {
    add_chat(kChat, "Боб", kPeer, 10);
    add_chat(kOtherChat, "Вера", kOtherPeer, 12);
    receive(offer_event, kChat, "call_offer", offer_json(offer_in(kChat, kNow)));
    receive(offer_event + 1, kOtherChat, "text", "привет", kOtherPeer);
    auto backend = start();
    ChatBackendState& state = backend->backend_state();
    state.access_token = "token";
    state.pickle_key = net::PickleKey{};
    backend->setDevice_id(q(kDevice.to_string()));
    backend->reload_selected_conversation();
    return backend;
  }
  // Finds the row at each use, because a conversation's position may change as messages arrive. It
  // returns -1 for a chat that is not listed.
  static std::int32_t row_of(const ChatBackend& backend, const Uuid& chat) {
    const auto& rows = backend.backend_state().conversation_rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].conversation_id == chat) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
  static void expect_ringing(const ChatBackend& backend) {
    EXPECT_TRUE(backend.incoming_call());
    EXPECT_EQ(backend.call_phase(), q("incoming"));
    // This guards the dereference on the next line. It leaves only this helper, so the calling
    // test still goes on after the failure.
    ASSERT_TRUE(backend.backend_state().incoming_offer);
    EXPECT_EQ(backend.backend_state().incoming_offer->conversation_id, kChat);
  }
};

TEST_F(RingingElsewhereTest, TheRingingOfferIsAnsweredWhereverItsRowIs) {
  auto backend = ringing_in_bob();
  ChatBackendState& state = backend->backend_state();
  // The offer rang in a conversation that was not the newest: the reload opened it.
  EXPECT_EQ(state.selected_conversation, kChat);
  EXPECT_TRUE(backend->incoming_call());
  // A search that hides every row does not change which call is answered.
  backend->search_messages(q("ничего такого нет"), false);
  ASSERT_TRUE(backend->message_search_active());
  // Makes sure of the premise: with no row loaded, the call can be answered only from the offer
  // kept in the state, not from a message row.
  ASSERT_TRUE(state.message_rows.empty());
  backend->answer_incoming_call();
  ASSERT_TRUE(backend->call_active());
  ASSERT_TRUE(test::spin_until([&] { return !script_.sent().empty(); }));
  EXPECT_EQ(script_.sent()[0].kind, "call_answer");
  EXPECT_EQ(script_.sent()[0].peer_device, kPeer);
  EXPECT_EQ(script_.sent()[0].conversation_id, kChat);
  script_.finish("");
  ASSERT_TRUE(call_ends(*backend));
}

TEST_F(RingingElsewhereTest, TheUsersChoiceOfConversationHoldsWhileACallRings) {
  auto backend = ringing_in_bob();
  // It started ringing: its conversation opened once.
  EXPECT_EQ(backend->backend_state().selected_conversation, kChat);
  expect_ringing(*backend);

  // The user moves away from the ringing chat. Everything up to the answer then has to leave this
  // selection alone, although the offer is still pending.
  backend->select_conversation(row_of(*backend, kOtherChat));
  EXPECT_EQ(backend->backend_state().selected_conversation, kOtherChat);
  EXPECT_EQ(backend->selected_title(), q("Вера"));
  // Later reloads, a search, a sync pass and a new message elsewhere keep the user's choice,
  // and the call still rings.
  backend->reload_selected_conversation();
  backend->search_messages(q("привет"), false);
  EXPECT_TRUE(backend->message_search_active());
  backend->apply_sync_result("E2EE-синхронизация активна", true);
  receive(3, kOtherChat, "text", "ещё", kOtherPeer);
  backend->apply_sync_result("E2EE-синхронизация активна", true);
  EXPECT_EQ(backend->backend_state().selected_conversation, kOtherChat);
  EXPECT_TRUE(backend->message_search_active());
  // The new message "ещё" does not match the search for "привет", so one row remains. A count of 2
  // would mean that the sync pass had dropped the filter.
  EXPECT_EQ(backend->message_count(), 1);
  expect_ringing(*backend);

  // Answering opens the conversation of the call and answers its offer.
  backend->answer_incoming_call();
  ASSERT_TRUE(backend->call_active());
  EXPECT_EQ(backend->backend_state().selected_conversation, kChat);
  EXPECT_EQ(backend->selected_title(), q("Боб"));
  ASSERT_TRUE(test::spin_until([&] { return !script_.sent().empty(); }));
  EXPECT_EQ(script_.sent()[0].kind, "call_answer");
  EXPECT_EQ(script_.sent()[0].conversation_id, kChat);
  script_.finish("");
  ASSERT_TRUE(call_ends(*backend));
}

// Settles the same offer by declining or by answering, and then goes through the actions that
// reload rows. The offer's row is still stored, so the backend has to remember that this call is
// over.
TEST_F(RingingElsewhereTest, ASettledOfferNeverRingsAgain) {
  struct Case {
    const char* name;
    bool answer;                      // else declined
    bool control_comes_back = false;  // online: the control returns as a numbered event
  };
  const std::vector<Case> cases = {
      {"declined, offline", false},
      {"declined, online", false, true},
      {"answered and ended", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new backend, while the fixture's store and its earlier rows remain. The
    // event numbers therefore run on through the whole table and never start again at 1.
    auto backend = ringing_in_bob(next_event_);
    next_event_ += 2;
    expect_ringing(*backend);
    backend->select_conversation(row_of(*backend, kOtherChat));
    if (c.answer) {
      backend->answer_incoming_call();
      ASSERT_TRUE(backend->call_active());
      ASSERT_TRUE(test::spin_until([&] { return !script_.sent().empty(); }));
      script_.finish("");
      ASSERT_TRUE(call_ends(*backend));
    } else {
      backend->reject_incoming_call();
      EXPECT_EQ(backend->call_phase(), q("declined"));
    }
    if (c.control_comes_back) {
      const wire::CallOfferContent offer = offer_in(kChat, kNow);
      // The sender is kDevice, so this is the user's own rejection coming back as a stored row,
      // and not a rejection by the peer.
      receive(next_event_++, kChat, "call_reject", control_json(offer, CallControlAction::reject),
              kDevice);
    }
    // The phase is remembered here and not written out, because it differs between the cases; the
    // loop checks that no later reload replaces it.
    const QString phase = backend->call_phase();
    // Neither search brings it back: not in its own conversation, not from another one.
    for (const Uuid& chat : {kOtherChat, kChat, kOtherChat}) {
      backend->select_conversation(row_of(*backend, chat));
      backend->search_messages(q("привет"), false);
      backend->clear_message_search();
      backend->apply_sync_result("E2EE-синхронизация активна", true);
      EXPECT_FALSE(backend->incoming_call());
      EXPECT_EQ(backend->call_phase(), phase);
      EXPECT_FALSE(backend->backend_state().incoming_offer);
    }
    EXPECT_EQ(backend->backend_state().selected_conversation, kOtherChat);
    // A new offer still rings; once the old one's life has passed it is forgotten.
    clock_.advance(61'000);
    wire::CallOfferContent fresh = offer_in(kChat, kNow + 61'000);
    // offer_in() always gives the same call id, which belongs to the settled call. A new id makes
    // this a different call, and its issue time matches the advanced clock so that it is not yet
    // expired.
    fresh.call_id = id("c0000000-0000-4000-8000-000000000002");
    receive(next_event_++, kChat, "call_offer", offer_json(fresh));
    backend->reload_selected_conversation();
    EXPECT_TRUE(backend->incoming_call());
    EXPECT_EQ(backend->backend_state().incoming_offer->offer, fresh);
    backend->reject_incoming_call();
    // The first event settles the old offer and the second declines the fresh one. The rejection
    // that comes back in the online case goes to the store and not to the script, so the list has
    // two entries there too.
    EXPECT_TRUE(sends({c.answer ? "call_answer" : "call_reject", "call_reject"}));
    // The next case issues its offer at kNow again. With the clock left 61000 ms later, that offer
    // would have run out 1000 ms before and would not ring.
    clock_.set(kNow);
    script_.reset();
  }
}

// Mute needs an active call, while dismissing the feedback needs the opposite: no active call and
// no ringing offer. Each refused action must leave the texts as they were.
TEST_F(CallTest, MuteAndFeedbackActOnlyWhenTheyMayBeSeen) {
  auto backend = signed_in();
  backend->setStatus(q("before"));
  backend->toggle_call_mute();
  EXPECT_FALSE(backend->call_muted());
  EXPECT_EQ(backend->status(), q("before"));

  dial(*backend);
  const backend::SharedCallFlags flags = backend->backend_state().call_flags;
  backend->toggle_call_mute();
  EXPECT_TRUE(backend->call_muted());
  // Checks the shared flag as well as the property: the flag is what the session is given, so a
  // property changed alone would never reach the engine.
  EXPECT_TRUE(flags->local_muted);
  EXPECT_EQ(backend->status(), q("Микрофон выключен"));
  backend->toggle_call_mute();
  EXPECT_FALSE(backend->call_muted());
  EXPECT_FALSE(flags->local_muted);
  EXPECT_EQ(backend->status(), q("Микрофон включён"));

  backend->dismiss_call_feedback();
  EXPECT_EQ(backend->call_phase(), q("dialing")) << "a call is active";
  script_.finish("");
  ASSERT_TRUE(call_ends(*backend));
  // Sets the ringing flag by hand, without any offer, to show that the flag alone keeps the
  // finished call's "missed" on display.
  backend->setIncoming_call(true);
  backend->dismiss_call_feedback();
  EXPECT_EQ(backend->call_phase(), q("missed")) << "an offer rings";
  backend->setIncoming_call(false);
  backend->dismiss_call_feedback();
  expect_texts(*backend, {"Нет активного звонка", "idle", ""});
}

}  // namespace
}  // namespace zb::bridge

namespace zb::bridge {
namespace {

// The program runs its calls on the media layer's engine, never on a double.
TEST(CallEngineSeam, TheProgramRunsCallsOnTheMediaLayersEngine) {
  // Uses the program's own environment and a plain TEST without the fixture, so the scripted
  // engine is not involved.
  const BackendEnvironment environment = program_services();
  ASSERT_TRUE(environment.call_engine);
  const std::unique_ptr<backend::CallEngine> engine = environment.call_engine();
  // dynamic_cast gives null for a null pointer as well as for another type, so this also fails if
  // the factory returns no engine.
  EXPECT_NE(dynamic_cast<call::WebrtcCallEngine*>(engine.get()), nullptr);
}

}  // namespace
}  // namespace zb::bridge
