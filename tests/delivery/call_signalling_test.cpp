// The call tasks: each sends its offer or control as an encrypted event that every roster
// device opens, the session runs only once that event reached the server, failures leave
// nothing queued or leave the event for a later pass, and the call flags are never kept.

#include "backend/calls/call_signalling.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <set>

#include "delivery_test_support.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::backend {
namespace {

using namespace zb::delivery::testing;
namespace asio = boost::asio;

// The tests run the call tasks against a loopback server and a real store, with a recording engine
// in place of the call itself. A task uploads the device keys if they are not yet published,
// fetches the roster, queues an encrypted event in the outbox and makes a sending pass; a start or
// answer then runs the engine. The tests read the result from three sides: the requests the server
// received, the rows of the outbox and the steps of the engine. Time comes from manual clocks and
// has to move forward between tasks of one conversation, because a new row is placed after the
// latest one and would otherwise not be due.
constexpr std::int64_t kSignallingNow = 1'700'000'000'000;

// The stand-in for the call engine: it keeps what each session was asked to run and ends the
// call as the test says.
class RecordingCallEngine : public CallEngine {
 public:
  // What one session was given, copied out of the request so that it can be checked after the
  // request is gone.
  struct Ran {
    CallRole role;
    std::string access_token;
    wire::CallOfferContent offer;
    std::string origin;
    // Just the address is kept. A shared pointer here would hold a reference and break the checks
    // that the use count returns to 1.
    const CallFlags* flags;
    Uuid device_id;
    Uuid peer_device_id;
    std::size_t events_on_server;  // events the server held when the session began
  };

  // The callable is asked when a session begins, not at construction, so the number reflects what
  // had been posted by then.
  explicit RecordingCallEngine(std::function<std::size_t()> events_on_server)
      : events_on_server_(std::move(events_on_server)) {}

  asio::awaitable<Status> run_call_session(CallSessionRequest request) override {
    steps.push_back("run");
    ran.push_back({request.role, request.access_token, request.offer, request.origin,
                   request.flags.get(), request.device_id, request.peer_device_id,
                   events_on_server_()});
    // The flag is set through the request's shared object, as a live call would do it, so the test
    // sees it in its own flags_.
    if (connects) request.flags->call_connected = true;
    co_return outcome;
  }
  void drop_call_session() override { steps.push_back("drop"); }

  // By default a session succeeds without ever connecting. The outcome is copied on return, so it
  // applies to later sessions too until a test changes it.
  Status outcome;
  bool connects = false;
  std::vector<std::string> steps;
  std::vector<Ran> ran;

 private:
  std::function<std::size_t()> events_on_server_;
};

// The members of a posted event that the tests read.
struct PostedEvent {
  Uuid client_event_id;
  Uuid conversation_id;
  std::vector<wire::V2EventEnvelope> envelopes;

  // All three members are required. A body that lacks one does not parse, and posted_events()
  // turns that into a test failure.
  static constexpr auto wire() {
    return wire::record<PostedEvent>(
        "PostedEvent", wire::required("client_event_id", &PostedEvent::client_event_id),
        wire::required("conversation_id", &PostedEvent::conversation_id),
        wire::required("envelopes", &PostedEvent::envelopes));
  }
};

// Selects the call that run_task() makes. Rejecting a call has no entry, so the test that needs it
// calls send_call_control directly.
enum class Task { start, answer, hangup };

// Runs one task to its end on a runtime of its own, so a test can treat it as an ordinary blocking
// call.
CallTaskResult drive(asio::awaitable<CallTaskResult> task) {
  net::WorkerRuntime runtime;
  // The wrapper puts the task's result inside a Result, which keeps a failure of the runtime apart
  // from an error text returned by the task. The task is passed as a parameter because the
  // coroutine frame owns its parameters, while captures would live in the temporary closure.
  auto outcome = runtime.run(
      [](asio::awaitable<CallTaskResult> task) -> asio::awaitable<Result<CallTaskResult>> {
        co_return co_await std::move(task);
      }(std::move(task)));
  EXPECT_TRUE(outcome) << outcome.error().to_string();
  // If the runtime itself failed, the caller gets an error text that no test expects, so its own
  // comparison fails as well.
  return outcome.value_or(std::unexpected<std::string>("<no result>"));
}

CallTaskResult failure(std::string text) {
  return std::unexpected(std::move(text));
}

class CallSignallingTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    save_own_account();
    server_.set_reply_observer(pin_served_rosters(store_));
    offer_.call_id = uuid("f0000000-0000-4000-8000-000000000001");
    offer_.conversation_id = conversation_id(1);
    offer_.key = base64_encode(Bytes(32, 0x11), Base64::std_unpadded);
    // Long expired: the tasks send an offer as it is, whatever its times.
    offer_.issued_at_ms = 1'000;
    // offer_json() writes both times as literals, so they have to be changed together with it.
    offer_.expires_at_ms = 61'000;
  }

  // The roster of any conversation, listing `devices`.
  Reply roster_of(const ReceivedRequest& request, std::vector<const Peer*> devices) const {
    // A UUID in text form has 36 characters, so this cuts the conversation id out of the path.
    // Echoing it back lets one handler serve whichever conversation a test uses.
    const auto conversation =
        uuid(request.target.substr(std::string_view("/v2/conversations/").size(), 36));
    std::vector<std::pair<Uuid, std::string>> listed;
    for (const Peer* device : devices) listed.emplace_back(device->device_id, device->key_bundle());
    // The devices are listed under one account, with the same sequence, head hash and revocation
    // epoch that answer() repeats when it accepts an event.
    return json_reply(roster_json(conversation, {{account_id(2), 1, head_hash(2), 0, listed}}));
  }

  // Serves the three requests of a task: PUT uploads the device keys, GET fetches the roster, and
  // what remains is the posted event. post_status touches the event alone, so a test can refuse it
  // after the earlier steps succeeded. The server sequence rises with each accepted event.
  Reply answer(const ReceivedRequest& request, unsigned post_status = 200) {
    if (request.method == "PUT") return json_reply("", 204);
    if (request.method == "GET") return roster_of(request, {&peer_, &second_});
    if (post_status != 200) return json_reply("", post_status);
    return json_reply(fmt::format(
        R"({{"server_sequence":{},"event_order":1,"duplicate":false,"rosters":[{{"account_id":"{}",)"
        R"("sequence":1,"head_hash":"{}","revocation_epoch":0}}]}})",
        ++sequence_, account_id(2).to_string(), head_hash(2)));
  }

  // peer_ is the selected device; second_ is in the roster but never selected, which lets the
  // tests tell the two roles apart.
  CallTaskInputs inputs(std::string origin, std::string token = "token-1") const {
    return {store_, std::move(origin), std::move(token), kOwnDevice, pickle_key_, peer_.device_id};
  }

  // A start takes the conversation as a separate argument, while the other two tasks have only the
  // offer to take it from. A hangup gets neither flags nor engine, so it has no means to run a
  // session.
  CallTaskResult run_task(Task task, CallTaskInputs in, const Clock& clock) {
    switch (task) {
      case Task::start:
        return drive(start_call_session(std::move(in), offer_, flags_, offer_.conversation_id,
                                        engine_, clock, random_));
      case Task::answer:
        return drive(answer_call_session(std::move(in), offer_, flags_, engine_, clock, random_));
      case Task::hangup:
        return drive(send_call_control(std::move(in), offer_, wire::CallControlAction::hangup,
                                       clock, random_));
    }
    return failure("<unknown task>");
  }
  CallTaskResult run_task(Task task, CallTaskInputs in) {
    return run_task(task, std::move(in), clock_);
  }

  // Reads the server's whole request log again on each call, so the list grows through a test and
  // callers compare it with a count taken earlier. It selects by method and target and does not
  // look at how the server replied.
  std::vector<PostedEvent> posted_events() const {
    std::vector<PostedEvent> events;
    for (const ReceivedRequest& request : server_.requests()) {
      if (request.method != "POST" || request.target != "/v2/events") continue;
      auto event = wire::read<PostedEvent>(request.body);
      EXPECT_TRUE(event) << request.body;
      if (event) events.push_back(std::move(*event));
    }
    return events;
  }

  // What `device` reads from its envelope of `event`, with its own state.
  crypto::BoundContent opened_by(Peer& device, const PostedEvent& event) {
    for (const wire::V2EventEnvelope& envelope : event.envelopes) {
      if (envelope.recipient_device_id != device.device_id) continue;
      const Bytes bytes = base64_decode(envelope.ciphertext, Base64::url_unpadded).value();
      // Key, conversation and event ids are not taken from the envelope: the sender is our own
      // bundle, and both ids come from the post around it.
      auto content = crypto::decrypt_trusted_device_envelope(
          device.state, own_bundle_, bytes, event.conversation_id, event.client_event_id);
      EXPECT_TRUE(content) << error_text(content);
      // On failure an empty content is returned, so the caller's comparisons fail too and the test
      // can go on.
      return content.value_or(crypto::BoundContent{});
    }
    ADD_FAILURE() << "no envelope for " << device.device_id.to_string();
    return {};
  }

  // With "0" a task begins by uploading the device keys; with "1" it goes straight to the roster.
  // The two offline cases rely on this to choose which request fails first.
  void set_published(std::string_view value) {
    ASSERT_TRUE(store::set_client_metadata(store_, "e2ee_identity_published", value));
  }

  // One row with two counts, queued events and stored messages. {"0", "0"} means that a task left
  // no trace in either table.
  Rows queued_rows() const {
    return rows("SELECT (SELECT COUNT(*) FROM outbox), (SELECT COUNT(*) FROM decrypted_messages)");
  }

  // The JSON a control of `offer_` carries, written out by hand.
  std::string control_json(std::string_view action) const {
    return fmt::format(R"({{"version":1,"call_id":"{}","conversation_id":"{}","action":"{}"}})",
                       offer_.call_id.to_string(), offer_.conversation_id.to_string(), action);
  }
  // Compared with the decrypted body as text, so the order of the members and the absence of
  // spaces are part of what is checked.
  std::string offer_json() const {
    return fmt::format(
        R"({{"version":1,"call_id":"{}","conversation_id":"{}","key":"{}","issued_at_ms":1000,"expires_at_ms":61000}})",
        offer_.call_id.to_string(), offer_.conversation_id.to_string(), offer_.key);
  }

  Peer peer_ = make_peer(device_id(2));
  Peer second_ = make_peer(device_id(3));
  std::uint64_t sequence_ = 0;
  // The handler runs answer(), which uses the peers and the sequence. They are declared above the
  // server and so are destroyed after it.
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest& r) { return answer(r); }};
  ManualClock clock_{kSignallingNow};
  wire::CallOfferContent offer_;
  SharedCallFlags flags_ = std::make_shared<CallFlags>();
  // The engine counts events through server_, so it comes after it.
  RecordingCallEngine engine_{[this] { return posted_events().size(); }};
};

TEST_F(CallSignallingTest, SessionTasksSendTheirEventBeforeTheEngineRuns) {
  struct Case {
    Task task;
    CallRole role;
    std::string_view role_text;
    std::string content_kind;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Task::start, CallRole::initiator, "initiator", "call_offer", offer_json()},
      {Task::answer, CallRole::answerer, "answerer", "call_answer", control_json("answer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_kind);
    // The engine is shared by both cases, so its record is emptied to keep the first session out
    // of the second comparison.
    engine_.steps.clear();
    engine_.ran.clear();
    // A later task of the conversation reads a later time, so its row is due at once.
    clock_.advance(1'000);
    const std::size_t before = posted_events().size();
    EXPECT_EQ(run_task(c.task, inputs(server_.origin())), CallTaskResult{});

    const auto events = posted_events();
    ASSERT_EQ(events.size(), before + 1);
    const PostedEvent& event = events.back();
    EXPECT_EQ(event.conversation_id, offer_.conversation_id);
    // Every device of the roster opens the event, not only the selected peer.
    for (Peer* device : {&peer_, &second_}) {
      const crypto::BoundContent content = opened_by(*device, event);
      EXPECT_EQ(content.content_kind, c.content_kind);
      EXPECT_EQ(text_of(content.body), c.body);
      EXPECT_EQ(content.sender_device_id, kOwnDevice);
    }
    // The row carries the time of the task's clock and is already sent, so the pass within the
    // task found it due at that same time.
    EXPECT_EQ(
        rows(fmt::format("SELECT state, created_at_ms FROM outbox WHERE client_event_id = '{}'",
                         event.client_event_id.to_string())),
        (Rows{{"sent", std::to_string(clock_.now_ms())}}));

    // The session began after the event was on the server, and was destroyed after it ended.
    EXPECT_EQ(engine_.steps, (std::vector<std::string>{"run", "drop"}));
    ASSERT_EQ(engine_.ran.size(), 1u);
    const auto& ran = engine_.ran.front();
    EXPECT_EQ(ran.role, c.role);
    EXPECT_EQ(call_role_text(ran.role), c.role_text);
    EXPECT_EQ(ran.access_token, "token-1");
    EXPECT_EQ(ran.offer, offer_);
    EXPECT_EQ(ran.origin, server_.origin());
    EXPECT_EQ(ran.flags, flags_.get());
    EXPECT_EQ(ran.device_id, kOwnDevice);
    EXPECT_EQ(ran.peer_device_id, peer_.device_id);
    // Counted inside the engine at its start: one event more than before the task means that the
    // post had arrived by then.
    EXPECT_EQ(ran.events_on_server, before + 1);
    // The fixture holds the last reference again, so neither the task nor the engine kept the
    // flags.
    EXPECT_EQ(flags_.use_count(), 1);
  }
}

TEST_F(CallSignallingTest, FailuresBeforeTheEventIsQueuedRunNoSession) {
  const std::string refused = refused_origin();
  // The path as the task requests it, needed because the offline error quotes the failing request
  // in full.
  const std::string roster_path =
      fmt::format("/v2/conversations/{}/delivery-roster", conversation_id(1).to_string());
  struct Case {
    std::string name;
    std::string origin;
    std::string token;
    std::string published;  // the identity flag before the task
    LoopbackServer::Handler handler;
    std::string error;
  };
  const LoopbackServer::Handler normal = [this](const ReceivedRequest& r) { return answer(r); };
  const std::vector<Case> cases = {
      {"blank token", server_.origin(), " \t", "0", normal, "access token cannot be empty"},
      // Offline, the first request that fails is the key upload, or the roster once published.
      {"offline before publication", refused, "token-1", "0", normal,
       fmt::format("PUT {}/v1/devices/{}/keys", refused, kOwnDevice.to_string())},
      {"offline", refused, "token-1", "1", normal, fmt::format("GET {}{}", refused, roster_path)},
      {"peer not in the roster", server_.origin(), "token-1", "1",
       [this](const ReceivedRequest& r) {
         // The roster is valid and lists another device, so the one thing wrong is that the
         // selected peer is missing.
         return r.method == "GET" ? roster_of(r, {&second_}) : answer(r);
       },
       "selected peer is absent from the verified delivery roster"},
      {"roster refused", server_.origin(), "token-1", "1",
       [this](const ReceivedRequest& r) {
         return r.method == "GET" ? json_reply("", 403) : answer(r);
       },
       "authorization expired; sign in again"},
  };
  for (const Case& c : cases) {
    // Each of the five cases runs with all three tasks, 15 runs in all, and each expects the same
    // error whatever the task. The failures therefore arise in steps that the tasks have in
    // common.
    for (const Task task : {Task::start, Task::answer, Task::hangup}) {
      SCOPED_TRACE(c.name + " / task " + std::to_string(int(task)));
      // Set again before each run, so the starting point does not depend on what the run before it
      // did to the flag.
      set_published(c.published);
      server_.set_handler(c.handler);
      engine_.steps.clear();
      EXPECT_EQ(run_task(task, inputs(c.origin, c.token)), failure(c.error));
      // The store is not emptied between runs, so zero here also covers the runs before this one.
      EXPECT_EQ(queued_rows(), (Rows{{"0", "0"}}));
      EXPECT_TRUE(engine_.steps.empty());
      EXPECT_EQ(flags_.use_count(), 1);
    }
  }
  EXPECT_TRUE(posted_events().empty());
}

TEST_F(CallSignallingTest, AnEventTheServerDidNotTakeStopsTheCallAndLeavesLater) {
  struct Case {
    Task task;
    unsigned status;
    CallTaskResult result;  // a control alone succeeds once it is queued
  };
  // The hangup meets the same HTTP 500 as the start, yet it succeeds: it has no session waiting on
  // the event, so being queued is enough. The other two report the failure and run nothing.
  const std::vector<Case> cases = {
      {Task::start, 500, failure("server returned HTTP 500")},
      {Task::answer, 401, failure("authorization failed")},
      {Task::hangup, 500, CallTaskResult{}},
  };
  // One time line runs through all cases. The first task runs at +0 and its retry at +1'000, the
  // second at +2'000 and +3'000, the third at +4'000 and +5'000, so no row is held back by an
  // earlier one.
  std::int64_t now = kSignallingNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.set_handler(
        [this, status = c.status](const ReceivedRequest& r) { return answer(r, status); });
    engine_.steps.clear();
    ManualClock clock(now);
    EXPECT_EQ(run_task(c.task, inputs(server_.origin()), clock), c.result);
    EXPECT_TRUE(engine_.steps.empty());
    EXPECT_EQ(flags_.use_count(), 1);
    // Rows of earlier cases remain as sent, so they are filtered out. The count of 1 is the
    // attempt the task itself made.
    EXPECT_EQ(rows("SELECT state, attempt_count FROM outbox WHERE state != 'sent'"),
              (Rows{{"pending", "1"}}));

    // Once the server takes events again, the next pass after the back-off delivers it.
    server_.set_handler([this](const ReceivedRequest& r) { return answer(r); });
    now += 1'000;
    const auto report = run(delivery::send_outbox_events(quick_client(server_.origin()), now));
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->sent, 1u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox WHERE state != 'sent'"), (Rows{{"0"}}));
    now += 1'000;
  }
}

TEST_F(CallSignallingTest, AFailedOutboxPassStartsNoSessionAndTheEventStillLeaves) {
  // A store that refuses to change outbox rows: the queueing inserts, the pass cannot claim.
  const std::string freeze =
      "CREATE TRIGGER frozen_outbox BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'outbox is "
      "frozen'); END";
  std::int64_t now = kSignallingNow;
  for (const Task task : {Task::start, Task::answer}) {
    SCOPED_TRACE(int(task));
    // The trigger covers updates and not inserts, so the event can still be queued while the
    // claim, which has to change the row, is aborted.
    execute(store_.path, freeze);
    engine_.steps.clear();
    const std::size_t before = posted_events().size();
    ManualClock clock(now);
    const CallTaskResult result = run_task(task, inputs(server_.origin()), clock);
    // Makes the same claim while the trigger is still in place, to obtain the error the task must
    // have met. The expected text is thus taken from the store and not written out here.
    const auto claim = store::claim_outbox_batch(store_, now, 32);
    ASSERT_FALSE(claim);
    EXPECT_EQ(result, failure(claim.error().outermost_phrase()));
    EXPECT_TRUE(engine_.steps.empty());
    EXPECT_EQ(flags_.use_count(), 1);
    EXPECT_EQ(posted_events().size(), before);

    execute(store_.path, "DROP TRIGGER frozen_outbox");
    // This pass uses the time of the failed one. No back-off has to elapse as after an HTTP error,
    // because the aborted update recorded no attempt.
    const auto report = run(delivery::send_outbox_events(quick_client(server_.origin()), now));
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->sent, 1u);
    const auto events = posted_events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(opened_by(peer_, events.back()).content_kind,
              task == Task::start ? "call_offer" : "call_answer");
    now += 1'000;
  }
}

TEST_F(CallSignallingTest, ControlsOfOneCallShareItsIdsButNotTheirEventIds) {
  ASSERT_EQ(run_task(Task::answer, inputs(server_.origin())), CallTaskResult{});
  clock_.advance(1'000);
  ASSERT_EQ(run_task(Task::hangup, inputs(server_.origin())), CallTaskResult{});
  clock_.advance(1'000);
  // Task has no entry for a reject, so the control is sent directly with the same offer and clock.
  ASSERT_EQ(drive(send_call_control(inputs(server_.origin()), offer_,
                                    wire::CallControlAction::reject, clock_, random_)),
            CallTaskResult{});

  struct Expected {
    std::string content_kind;
    wire::CallControlAction action;
  };
  const std::vector<Expected> expected = {
      {"call_answer", wire::CallControlAction::answer},
      {"call_hangup", wire::CallControlAction::hangup},
      {"call_reject", wire::CallControlAction::reject},
  };
  const auto events = posted_events();
  ASSERT_EQ(events.size(), expected.size());
  // A set drops duplicates, so a size of three at the end proves that the three event ids differ.
  std::set<Uuid> event_ids;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].content_kind);
    event_ids.insert(events[i].client_event_id);
    const crypto::BoundContent content = opened_by(peer_, events[i]);
    EXPECT_EQ(content.content_kind, expected[i].content_kind);
    // The id inside the encrypted content must equal the one on the post around it, which the
    // server can read.
    EXPECT_EQ(content.client_event_id, events[i].client_event_id);
    const auto control = wire::read<wire::CallControlContent>(text_of(content.body));
    ASSERT_TRUE(control) << text_of(content.body);
    EXPECT_EQ(*control, (wire::CallControlContent{1, offer_.call_id, offer_.conversation_id,
                                                  expected[i].action}));
  }
  EXPECT_EQ(event_ids.size(), expected.size());
  // Only the answer ran a session.
  EXPECT_EQ(engine_.steps, (std::vector<std::string>{"run", "drop"}));
}

TEST_F(CallSignallingTest, TheTaskEndsWithTheSessionsOutcome) {
  struct Case {
    std::string name;
    Task task;
    Status outcome;
    bool connects;
    CallTaskResult result;
  };
  const std::vector<Case> cases = {
      // Success without a connection: the caller's interface shows a missed call.
      {"start, never connected", Task::start, {}, false, {}},
      {"start, connected", Task::start, {}, true, {}},
      {"answer, never connected", Task::answer, {}, false, {}},
      // Only the outermost message of the session's error is the result.
      {"start, failed", Task::start, std::unexpected(Error("no route").wrap("ice failed")), false,
       failure("ice failed")},
      {"answer, failed", Task::answer,
       std::unexpected(Error("socket closed").wrap("signalling lost")), true,
       failure("signalling lost")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // call_connected stays set once an engine has set it, so each case starts from new flags.
    flags_ = std::make_shared<CallFlags>();
    clock_.advance(1'000);
    engine_.steps.clear();
    engine_.outcome = c.outcome;
    engine_.connects = c.connects;
    EXPECT_EQ(run_task(c.task, inputs(server_.origin())), c.result);
    // The session is dropped after an error as well as after a success.
    EXPECT_EQ(engine_.steps, (std::vector<std::string>{"run", "drop"}));
    EXPECT_EQ(flags_->call_connected.load(), c.connects);
    // The task leaves keep_running as it was, even when the session failed.
    EXPECT_TRUE(flags_->keep_running.load());
    EXPECT_EQ(flags_.use_count(), 1);
  }
}

TEST_F(CallSignallingTest, AnOfferQueuedBehindALaterRowStillStartsTheCall) {
  // A text of the conversation queued for a later time orders the offer after it, so the
  // task's pass finds the offer not yet due: nothing failed, and the call goes ahead.
  ASSERT_TRUE(store::enqueue_pending_plaintext(store_, event_id(9), conversation_id(1), "text",
                                               bytes_of("later"), kSignallingNow + 10'000));
  EXPECT_EQ(run_task(Task::start, inputs(server_.origin())), CallTaskResult{});
  EXPECT_EQ(engine_.steps, (std::vector<std::string>{"run", "drop"}));
  // The offer was placed one millisecond after the waiting text, at +10'001, while the task's
  // clock still stood at +0. The NULL error shows that the row was passed over, not tried and
  // failed. The text is absent because it waits in the plaintext queue and not in the outbox.
  EXPECT_EQ(rows("SELECT state, created_at_ms, last_error FROM outbox"),
            (Rows{{"pending", std::to_string(kSignallingNow + 10'001), "NULL"}}));
  EXPECT_TRUE(posted_events().empty());

  // A row is due at exactly its own time, so a pass at +10'001 is already late enough.
  const auto report =
      run(delivery::send_outbox_events(quick_client(server_.origin()), kSignallingNow + 10'001));
  ASSERT_TRUE(report) << error_text(report);
  ASSERT_EQ(posted_events().size(), 1u);
  EXPECT_EQ(opened_by(peer_, posted_events().front()).content_kind, "call_offer");
}

TEST_F(CallSignallingTest, EventsAreTimedOnceAtTheSendTime) {
  struct Case {
    std::int64_t clock;
    Uuid conversation;
    std::string created_at;
  };
  // A clock before 1970 reads as 0; the pass that follows uses the same time.
  const std::vector<Case> cases = {
      {-5, conversation_id(7), "0"},
      {kSignallingNow, conversation_id(8), std::to_string(kSignallingNow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    ManualClock clock(c.clock);
    // Called directly because run_task() would pass the offer's own conversation. Here the offer
    // still names conversation 1 while the event goes to another, which has no earlier row that
    // could shift its time.
    ASSERT_EQ(drive(start_call_session(inputs(server_.origin()), offer_, flags_, c.conversation,
                                       engine_, clock, random_)),
              CallTaskResult{});
    // For the clock at -5 the row is stored at 0. Had the pass kept -5, the row would lie in its
    // future and still be pending, so "sent" shows that both used the adjusted time.
    EXPECT_EQ(
        rows(fmt::format("SELECT state, created_at_ms FROM outbox WHERE conversation_id = '{}'",
                         c.conversation.to_string())),
        (Rows{{"sent", c.created_at}}));
  }
}

}  // namespace
}  // namespace zb::backend
