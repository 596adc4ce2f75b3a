// The interface thread's linking state over a bridge double and a scripted consent gate: every
// event of both devices with the fields and properties it changes, the refused inputs of each
// invokable, results that arrive after a later user action, and the device list's results.

#include "backend/linking/linking_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "linking_state_fixture.hpp"

namespace linking_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The words the fixture shows when words_shown gets none of its own. Rows that name no words
// compare the kept handshake with this text, so it has to match the fixture's default exactly.
constexpr std::string_view kWords = "a-b-c-d / e-f-g-h";

// One table entry. `before` brings a new Scene to the starting point, `event` is the single step
// under test, `changes` lists the setter calls it must cause, and `check` looks at what setter
// calls cannot show, such as records, prompts and returned actions. The lambdas pass tickets to
// each other through fields of the Scene.
struct Row {
  std::string_view name;
  std::function<void(Scene&)> before;
  std::function<void(Scene&)> event;
  // The setter calls of the event, in any order.
  std::vector<std::string> changes;
  // Does nothing by default, so a row whose list of changes says everything can leave it out.
  std::function<void(Scene&)> check = [](Scene&) {};
};

// Gives every row its own Scene, so rows can be added, removed or moved without affecting each
// other. SCOPED_TRACE puts the row's name into each failure, which is needed because all rows fail
// on the same source lines.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    row.before(scene);
    // Drops what `before` recorded, so the lists below describe the event alone. Without this, the
    // row for a finished creation would also see the creating and pending states that link_created
    // went through.
    scene.bridge.changes.clear();
    // The prompts are dropped for the same reason: a consent asked during the setup must not count
    // as one asked by the event.
    scene.gate.prompts.clear();
    row.event(scene);
    // The matcher ignores order but not number: an extra, missing or repeated call fails. An empty
    // list therefore states that the event set no property at all, and a property that is set
    // twice must be listed twice.
    EXPECT_THAT(scene.bridge.changes, UnorderedElementsAreArray(row.changes));
    // Runs after the comparison, so a check may call further operations, such as confirming again,
    // without disturbing the expected changes. It also runs when the comparison failed, since
    // EXPECT does not end the function.
    row.check(scene);
  }
}

// Stands for a setup with no steps, where the row starts from the plain Scene. The consent test
// also uses it for a user who does nothing while the check is shown.
void nothing(Scene&) {}

// Gives a missing record a text of its own, so a lost handshake shows up as a readable mismatch
// instead of a read through an empty optional.
std::string words_of(const std::optional<IssuerHandshake>& record) {
  return record ? record->sas_text : "(empty)";
}

// Lets a test compare the key without first testing the record: a missing record gives nullopt,
// which is unequal to any expected key.
std::optional<Uuid> retry_key(const std::optional<LinkApprovalRetry>& record) {
  return record ? std::optional(record->idempotency_key) : std::nullopt;
}

// The result of a finished completion. Each call builds equal values, so a test can apply one and
// compare the bridge with another. The id that must arrive as device_id is uuid(9), the second
// member of the account, and each byte of the pickle key is 5.
LinkedDeviceOutcome linked_device() {
  LinkedDeviceOutcome outcome;
  outcome.account = {uuid(1), uuid(9), "Ноутбук Маши"};
  outcome.session.access_token = "new-access-token";
  outcome.pickle_key.fill(5);
  return outcome;
}

// Covers the normal course of both roles. The issuer's rows go from creation through approval,
// cancellation and polling; the rows that call as_new_device cover join, confirmation and
// completion on the other side.
TEST(LinkingState, EachEventChangesItsFieldsAndProperties) {
  // The link is a temporary, so its code is copied into a string here. The rows also rely on
  // issued(1) giving the same link and code at each call.
  const std::string code1(issued(1).code.view());
  run_rows({
      {"begin accepted, the fields of an earlier link untouched",
       [](Scene& s) { s.words_shown(1); },
       [](Scene& s) { s.begin(); },
       {"device_link_state=creating", "device_link_code=", "device_link_sas="},
       [](Scene& s) {
         EXPECT_EQ(s.gate.prompts, std::vector<std::string>{std::string(
                                       platform::kAddTrustedDevicePrompt)});
         // A new begin clears only what the bridge shows. The earlier link and its handshake stay
         // in the state until the new creation reports progress; the row about the progress of a
         // new link in the late-results test shows them go.
         EXPECT_EQ(s.state.issued_link()->link_id, issued(1).link_id);
         EXPECT_EQ(words_of(s.state.issuer_handshake()), kWords);
       }},
      {"creation progress",
       [](Scene& s) { s.begin(); },
       [](Scene& s) { s.state.apply_device_link_progress(CreationTicket{1}, issued(1)); },
       {"device_link_code=" + code1, "device_link_state=pending"},
       [](Scene& s) { EXPECT_EQ(s.state.issued_link()->link_id, issued(1).link_id); }},
      {"creation succeeded",
       [](Scene& s) { s.link_created(1); },
       [](Scene& s) {
         // The first creation in a new Scene has ticket 1, which is why the number can be written
         // out here. A setup that began more than one link would have to keep the returned ticket
         // instead.
         s.state.apply_begin_device_link_result(CreationTicket{1}, created(1, "new-words"));
       },
       {"device_link_sas=new-words", "device_link_state=sas_pending"},
       [](Scene& s) {
         EXPECT_EQ(words_of(s.state.issuer_handshake()), "new-words");
         EXPECT_FALSE(s.state.approval_retry());
         EXPECT_EQ(s.state.issued_link()->link_id, issued(1).link_id);
       }},
      {"creation failed",
       [](Scene& s) { s.link_created(1); },
       [](Scene& s) {
         s.state.apply_begin_device_link_result(CreationTicket{1},
                                                std::unexpected("device link rejected"));
       },
       {"device_link_state=error"},
       [](Scene& s) {
         EXPECT_EQ(s.state.issued_link()->link_id, issued(1).link_id);
         // The failure's text is not copied into the status. This differs from a failed approval,
         // whose text is shown to the user.
         EXPECT_EQ(s.bridge.text(LinkText::status), "");
       }},
      {"creation failed with LIMIT in its text",
       [](Scene& s) { s.begin(); },
       [](Scene& s) {
         // The failure is classified by its text: this one contains LIMIT and gives
         // device_limit_reached, while "device link rejected" in the row above gives the general
         // error state.
         s.state.apply_begin_device_link_result(CreationTicket{1},
                                                std::unexpected("Account device LIMIT reached"));
       },
       {"device_link_state=device_limit_reached"}},
      {"creation ended by a fault",
       [](Scene& s) { s.begin(); },
       [](Scene& s) { s.state.apply_begin_device_link_result(CreationTicket{1}, std::nullopt); },
       {"device_link_state=error"}},
      {"approve accepted takes both records",
       [](Scene& s) {
         s.words_shown(1);
         // A failed approval is the way to have both a handshake and a retry record at once. The
         // words "kept-words" and retry 4 differ from what words_shown left, so the check can tell
         // that the next approval carries exactly these. The call to approving() is an argument,
         // so it finishes before its result is applied.
         s.state.apply_approve_device_link_result(s.approving(),
                                                  approval_failed("offline", "kept-words", 4));
       },
       [](Scene& s) { s.approving(); },
       {"device_link_state=approving"},
       [](Scene& s) {
         EXPECT_EQ(s.gate.prompts, std::vector<std::string>{std::string(
                                       platform::kApproveTrustedDevicePrompt)});
         EXPECT_EQ(s.approval_words, "kept-words");
         // The same idempotency key goes out with the next attempt, so a retry is sent as a
         // repetition of the failed approval and not as a new one.
         EXPECT_EQ(s.approval_retry_key, retry(4).idempotency_key);
         // Both records move into the order and are gone from the state while the worker runs.
         // This is what makes a second approve find nothing to approve.
         EXPECT_FALSE(s.state.issuer_handshake());
         EXPECT_FALSE(s.state.approval_retry());
       }},
      {"approval succeeded",
       [](Scene& s) {
         s.words_shown(1);
         // The ticket is kept in the Scene because the event is a separate lambda without
         // captures. The result has to carry the ticket of the approval it belongs to.
         s.link_ticket = s.approving();
       },
       [](Scene& s) { s.state.apply_approve_device_link_result(s.link_ticket, approved()); },
       {"device_link_state=key_setup", "device_link_sas="},
       [](Scene& s) {
         EXPECT_FALSE(s.state.issuer_handshake());
         EXPECT_FALSE(s.state.approval_retry());
         // Approval ends the comparison but not the link. It stays so that status polls can still
         // follow it until the server reports it consumed.
         EXPECT_TRUE(s.state.issued_link());
       }},
      {"approval failed puts both records back as the task left them",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.approving();
       },
       [](Scene& s) {
         // The failed task returns its own versions of the records, here the words "advanced" and
         // retry 3. These must be stored, not copies from before the approval, because the task
         // may have moved them on while it ran.
         s.state.apply_approve_device_link_result(
             s.link_ticket, approval_failed("device link approval rejected", "advanced", 3));
       },
       {"device_link_state=error", "status=device link approval rejected"},
       [](Scene& s) {
         EXPECT_EQ(words_of(s.state.issuer_handshake()), "advanced");
         EXPECT_EQ(retry_key(s.state.approval_retry()), retry(3).idempotency_key);
       }},
      {"approval ended by a fault",
       [](Scene& s) {
         s.words_shown(1);
         // A fault is an empty outcome, so it brings no records back. The handshake went into this
         // order, and with the order lost the state has none left to approve with.
         s.link_ticket = s.approving();
       },
       [](Scene& s) { s.state.apply_approve_device_link_result(s.link_ticket, std::nullopt); },
       {"device_link_state=error", "status=" + std::string(kLinkingTaskFault)},
       [](Scene& s) { EXPECT_FALSE(s.state.issuer_handshake()); }},
      {"a second approve while one runs finds no handshake",
       [](Scene& s) {
         s.words_shown(1);
         // The first approval now owns the handshake. The second one passes the gate, finds no
         // record and sets unavailable, although the first is still running; its result is still
         // applied, as a row in the late-results test shows.
         s.approving();
       },
       [](Scene& s) { EXPECT_FALSE(s.approve_device_link()); },
       {"device_link_state=unavailable"}},
      {"a refused gate on approve changes only the status",
       [](Scene& s) {
         s.words_shown(1);
         // The gate is asked before the records are touched, so a refusal here leaves the
         // handshake and the sas_pending state as they were and the user can approve again.
         s.gate.refuse_next("Системная проверка пользователя не подтверждена");
       },
       [](Scene& s) { EXPECT_FALSE(s.approve_device_link()); },
       {"status=Системная проверка пользователя не подтверждена"},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.state(), "sas_pending");
         EXPECT_EQ(words_of(s.state.issuer_handshake()), kWords);
       }},
      {"cancel accepted",
       [](Scene& s) { s.words_shown(1); },
       [](Scene& s) { s.cancelling(); },
       {"device_link_state=cancelling"},
       [](Scene& s) { EXPECT_TRUE(s.gate.prompts.empty()) << "no consent for a cancel"; }},
      {"cancellation succeeded while an approval waits to be retried",
       [](Scene& s) {
         s.words_shown(1);
         // The failed approval leaves a retry record and a handshake behind, so the row can show
         // that a successful cancellation drops both along with the link.
         s.state.apply_approve_device_link_result(s.approving(), approval_failed("x", "w", 1));
         s.link_ticket = s.cancelling();
       },
       [](Scene& s) { s.state.apply_cancel_device_link_result(s.link_ticket, cancel_accepted()); },
       {"device_link_code=", "device_link_sas=", "device_link_state=cancelled"},
       [](Scene& s) {
         EXPECT_FALSE(s.state.issued_link());
         EXPECT_FALSE(s.state.issuer_handshake());
         EXPECT_FALSE(s.state.approval_retry());
       }},
      {"cancellation failed keeps everything",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.cancelling();
       },
       [](Scene& s) {
         // A rejected cancellation does not tell whether the link still lives on the server. The
         // state therefore becomes status_unknown, and the link, handshake and shown code all
         // stay.
         s.state.apply_cancel_device_link_result(
             s.link_ticket, std::unexpected("device link cancellation rejected"));
       },
       {"device_link_state=status_unknown"},
       [](Scene& s) {
         EXPECT_TRUE(s.state.issued_link());
         EXPECT_TRUE(s.state.issuer_handshake());
         EXPECT_FALSE(s.bridge.text(LinkText::device_link_code).empty());
       }},
      {"status poll shows the server's state",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
       },
       [](Scene& s) {
         // Applying a poll returns the follow-up actions for the caller to carry out. They are
         // kept in the Scene so the check can see that an ordinary state such as claimed asks for
         // none.
         s.actions = s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::claimed));
       },
       {"device_link_state=claimed"},
       [](Scene& s) { EXPECT_THAT(s.actions, IsEmpty()); }},
      {"status poll answered expired keeps the link and the code",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
       },
       [](Scene& s) {
         s.actions = s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::expired));
       },
       {"device_link_state=expired"},
       [code1](Scene& s) {
         // Expired changes only the state. The link and its code stay, whereas consumed, in the
         // next row, removes both.
         EXPECT_TRUE(s.state.issued_link());
         EXPECT_EQ(s.bridge.text(LinkText::device_link_code), code1);
       }},
      {"status poll answered consumed ends the link and reloads the devices once",
       [](Scene& s) {
         s.words_shown(1);
         s.state.apply_approve_device_link_result(s.approving(), approved());
         // A successful approval has already cleared the words, so this text is written straight
         // into the bridge double. If consumed cleared the words again, the planted text would be
         // gone and one more change would be recorded.
         s.bridge.texts[LinkText::device_link_sas] = "still-shown";
         s.status_ticket = s.polling();
       },
       [](Scene& s) {
         s.actions = s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::consumed));
       },
       {"device_link_state=consumed", "device_link_code="},
       [](Scene& s) {
         EXPECT_FALSE(s.state.issued_link());
         EXPECT_EQ(s.bridge.text(LinkText::device_link_sas), "still-shown");
         // ElementsAre demands exactly this one action, so a second reload request would fail as
         // well.
         EXPECT_THAT(s.actions, ElementsAre(LinkAction::reload_device_list));
       }},
      {"status poll failed",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
       },
       [](Scene& s) {
         // A poll that fails says nothing about the link, so the link is kept and only the shown
         // state turns to status_unknown.
         s.actions = s.state.apply_refresh_device_link_result(
             s.status_ticket, std::unexpected("fetch device link"));
       },
       {"device_link_state=status_unknown"},
       [](Scene& s) { EXPECT_TRUE(s.state.issued_link()); }},
      {"connect accepted",
       [](Scene& s) {
         // Connecting is refused on an activated device, so the rows of the joining side first
         // turn the Scene into a new device.
         Scene::as_new_device(s);
         // Words from an earlier join are put up first, which is why this connect also reports
         // target_link_sas being cleared. On a device that shows no words, an accepted connect
         // changes only busy and the state, as `started` in the next test lists.
         s.words_ready();
       },
       [](Scene& s) { s.joining(); },
       {"busy+", "target_link_state=handshake", "target_link_sas="},
       [](Scene& s) { EXPECT_TRUE(s.gate.prompts.empty()) << "no consent for a connect"; }},
      {"join succeeded",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.join_ticket = s.joining();
       },
       [](Scene& s) {
         // The busy hold taken by the connect is released by the join's result, whether it
         // succeeded or failed. A path that missed the release would leave the new device refusing
         // further connects and confirmations.
         s.state.apply_connect_existing_account_result(s.join_ticket, pending("join-words"));
       },
       {"busy-", "target_link_sas=join-words", "target_link_state=sas_ready",
        "status=" + std::string(kCompareWords)},
       [](Scene& s) {
         EXPECT_EQ(s.state.pending_target_link()->handshake.sas_text, "join-words");
       }},
      {"join failed",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.join_ticket = s.joining();
       },
       [](Scene& s) {
         // The worker's text becomes the status unchanged, so it has to be a text the user can
         // read.
         s.state.apply_connect_existing_account_result(s.join_ticket,
                                                       std::unexpected("Код подключения истёк"));
       },
       {"busy-", "target_link_state=error", "status=Код подключения истёк"},
       [](Scene& s) { EXPECT_FALSE(s.state.pending_target_link()); }},
      {"confirm accepted takes the record",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
       },
       [](Scene& s) { s.claiming(); },
       {"busy+", "target_link_state=claiming"},
       [](Scene& s) {
         EXPECT_EQ(s.gate.prompts,
                   std::vector<std::string>{std::string(platform::kConnectThisDevicePrompt)});
         // The pending record moves into the completion's order, so it cannot be confirmed a
         // second time while the worker runs.
         EXPECT_FALSE(s.state.pending_target_link());
       }},
      {"a refused gate on confirm puts the record back",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready("kept");
         // The refusal counts for the next question only. That lets the check below confirm again
         // and be accepted.
         s.gate.refuse_next("Windows Hello недоступен");
       },
       [](Scene& s) { EXPECT_FALSE(s.confirm_existing_account_sas()); },
       {"target_link_state=presence_unavailable", "status=Windows Hello недоступен"},
       [](Scene& s) {
         // ASSERT is needed here because the next line reads through the optional; an EXPECT would
         // go on and dereference an empty one.
         ASSERT_TRUE(s.state.pending_target_link());
         EXPECT_EQ(s.state.pending_target_link()->handshake.sas_text, "kept");
         EXPECT_TRUE(s.confirm_existing_account_sas()) << "confirming again works";
       }},
      {"completion succeeded activates the device",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         s.claiming();
       },
       [](Scene& s) {
         // This result carries no ticket, unlike a join's. No second completion can be running:
         // the first holds busy and has taken the only record, and Back does not interrupt it.
         s.actions = s.state.apply_confirm_existing_account_sas_result(linked_device());
       },
       {"busy-", "access_token", "pickle_key", "device_id=" + uuid(9).to_string(),
        "display_name=Ноутбук Маши", "e2ee_ready=true", "activated=true", "online=true",
        "target_link_state=consumed", "target_link_sas=", "status=" + std::string(kDeviceLinked)},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.token, "new-access-token");
         EXPECT_EQ(s.bridge.key, linked_device().pickle_key);
         // The order counts too: the selected conversation is reloaded first and the sync is
         // started after it.
         EXPECT_THAT(s.actions,
                     ElementsAre(LinkAction::reload_selected_conversation, LinkAction::start_sync));
       }},
      {"completion failed leaves no record",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         s.claiming();
       },
       [](Scene& s) {
         s.actions = s.state.apply_confirm_existing_account_sas_result(
             std::unexpected("device link consumption rejected"));
       },
       {"busy-", "target_link_state=error", "status=device link consumption rejected"},
       [](Scene& s) {
         EXPECT_THAT(s.actions, IsEmpty());
         // The completion took the record and a failure does not return it, unlike a failed
         // approval on the issuer. The user needs a new join to get words again.
         EXPECT_FALSE(s.confirm_existing_account_sas()) << "nothing left to confirm";
       }},
      {"cancel_existing_account_link",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
       },
       [](Scene& s) { s.state.cancel_existing_account_link(); },
       {"target_link_state=idle", "target_link_sas="},
       [](Scene& s) { EXPECT_FALSE(s.state.pending_target_link()); }},
  });
}

// Shows for each refusal exactly what the user sees of it, which is often nothing at all. Some
// accepted connects stand next to the refused ones to fix both sides of a limit.
TEST(LinkingState, RefusedInputsChangeOnlyWhatTheirRefusalSays) {
  // Takes any kind of order, since each operation returns its own optional type and the test needs
  // to know only that it is empty.
  const auto no_order = [](auto order) { EXPECT_FALSE(order) << "a worker was ordered"; };
  // Builds a check that the given prompt was shown exactly once. The rows use it where consent
  // comes before the test for missing data, so the user is asked even though the operation is then
  // refused.
  const auto asked = [](std::string_view prompt) {
    return [prompt](Scene& s) { EXPECT_EQ(s.gate.prompts, std::vector{std::string(prompt)}); };
  };
  const auto asked_nothing = [](Scene& s) { EXPECT_THAT(s.gate.prompts, IsEmpty()); };
  // Builds an event from a code and a name. The strings are copied into the returned lambda,
  // because the row calls it long after these parameters are gone.
  const auto connect = [no_order](std::string code, std::string name) {
    return [=](Scene& s) { no_order(s.state.connect_existing_account(code, name)); };
  };
  // The accepted counterpart of `connect`, used for inputs that sit just inside a limit or become
  // valid once the blanks around them are removed.
  const auto connects = [](std::string code, std::string name) {
    return [=](Scene& s) { EXPECT_TRUE(s.state.connect_existing_account(code, name)); };
  };
  const auto new_device = [](Scene& s) { Scene::as_new_device(s); };
  // This Scene exists only to supply a valid code. The rows run in Scenes of their own and accept
  // it, so the fixture must give every Scene the same server and code.
  const Scene codes;
  const std::string code = codes.code();
  // A well-formed code that names another server. It gets past the format check, so the refusal it
  // causes is about the server. If formatting failed, value() would throw and the test would stop
  // here.
  const std::string foreign =
      multi_device::format_manual_link_code("https://other.example.org", uuid(1), uuid(2), {})
          .value();
  const std::string accepted = "busy+";
  // What an accepted connect changes on a device that showed no words before.
  const std::vector<std::string> started{accepted, "target_link_state=handshake"};
  // One text covers every bad name: blank ones, including a name made of a space, a tab and the
  // wide space U+3000, names over 80 characters, and names that are too long in bytes.
  const std::string name_refused = "status=" + std::string(kNameInvalid);
  // The letter takes two bytes in UTF-8, so 48 letters make 96 bytes and are accepted, while 49
  // make 98 and are refused although they are far below 80 characters. 80 Latin letters are 80
  // bytes and pass. The name is measured after trimming: 48 letters with a blank on each side
  // would be 98 bytes.
  const auto cyrillic = [](int letters) {
    std::string name;
    for (int i = 0; i < letters; ++i) name += "ж";
    return name;
  };
  // Given for a code that cannot be read, such as one with its last three characters cut off. The
  // name is checked earlier, so a row with a blank name and a bad code expects the name's text
  // instead.
  const std::string code_refused = "status=" + std::string(kCodeInvalid);

  run_rows({
      {"begin while creating asks no consent",
       [](Scene& s) { s.begin(); },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {},
       asked_nothing},
      {"begin refused by the gate",
       [](Scene& s) { s.gate.refuse_next("Системная проверка пользователя не подтверждена"); },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {"device_link_state=presence_unavailable",
        "status=Системная проверка пользователя не подтверждена"}},
      {"begin without a store",
       [](Scene& s) { s.bridge.store_handle.reset(); },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {"device_link_state=unavailable"},
       asked(platform::kAddTrustedDevicePrompt)},
      {"begin without an access token",
       [](Scene& s) { s.bridge.token.reset(); },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {"device_link_state=unavailable"}},
      {"begin without a pickle key",
       [](Scene& s) { s.bridge.key.reset(); },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {"device_link_state=unavailable"}},
      {"begin with a device id that is no UUID",
       [](Scene& s) { s.bridge.texts[LinkText::device_id] = "device-1"; },
       [no_order](Scene& s) { no_order(s.begin_device_link("n", "p")); },
       {"device_link_state=unavailable"}},
      {"approve before any words",
       [](Scene& s) { s.link_created(1); },
       [no_order](Scene& s) { no_order(s.approve_device_link()); },
       {"device_link_state=unavailable"},
       asked(platform::kApproveTrustedDevicePrompt)},
      {"approve without a link",
       nothing,
       [no_order](Scene& s) { no_order(s.approve_device_link()); },
       {"device_link_state=unavailable"}},
      {"approve without a pickle key keeps the handshake",
       [](Scene& s) {
         s.words_shown(1);
         // The key is removed after the words were shown, so everything else needed for an
         // approval is present. The handshake must survive, which means the key is looked up
         // before the record is taken.
         s.bridge.key.reset();
       },
       [no_order](Scene& s) { no_order(s.approve_device_link()); },
       {"device_link_state=unavailable"},
       [](Scene& s) { EXPECT_TRUE(s.state.issuer_handshake()); }},
      {"cancel with no link", nothing,
       [no_order](Scene& s) { no_order(s.state.cancel_device_link()); }, {}, asked_nothing},
      {"cancel without an access token",
       [](Scene& s) {
         s.link_created(1);
         // There is a link to cancel but no token to do it with. The refusal is silent: no
         // cancelling state appears that no result would ever end.
         s.bridge.token.reset();
       },
       [no_order](Scene& s) { no_order(s.state.cancel_device_link()); },
       {}},
      {"status poll with no link", nothing,
       [no_order](Scene& s) { no_order(s.state.refresh_device_link()); }, {}},
      {"status poll without a store",
       [](Scene& s) {
         s.link_created(1);
         // A poll that cannot start is silent as well. It does not report unavailable as begin and
         // approve do, so the shown state of the link stays as it was.
         s.bridge.store_handle.reset();
       },
       [no_order](Scene& s) { no_order(s.state.refresh_device_link()); },
       {}},
      {"connect while busy",
       [](Scene& s) {
         Scene::as_new_device(s);
         // The running join holds busy, so the second connect is refused before anything is set.
         s.joining();
       },
       connect(code, "Ноутбук"), {}},
      {"connect on an activated device",
       [](Scene& s) { s.bridge.flags[LinkFlag::activated] = true; }, connect(code, "Ноутбук"),
       {}},
      {"connect with a blank name", new_device, connect(code, " \t\u3000"), {name_refused}},
      {"connect with 81 characters", new_device, connect(code, std::string(81, 'a')),
       {name_refused}},
      {"connect with 80 characters", new_device, connects(code, std::string(80, 'a')), started},
      // The stored name holds at most 96 bytes: 48 Cyrillic letters.
      {"connect with 48 Cyrillic letters in blanks", new_device,
       connects(code, " " + cyrillic(48) + " "), started},
      {"connect with 49 Cyrillic letters", new_device, connect(code, cyrillic(49)),
       {name_refused}},
      {"connect with 80 Cyrillic letters", new_device, connect(code, cyrillic(80)),
       {name_refused}},
      {"connect with a code in blanks", new_device, connects("  " + code + "\n", " Ноутбук "),
       started},
      {"connect with a broken code", new_device, connect(code.substr(0, code.size() - 3), "N"),
       {code_refused}},
      {"connect checks the name before the code", new_device, connect("MD1-XXXX", "   "),
       {name_refused}},
      {"connect with a code of another server", new_device, connect(foreign, "Ноутбук"),
       {"status=" + std::string(kCodeOfOtherServer)}},
      {"connect without a store checks the code first",
       [](Scene& s) {
         Scene::as_new_device(s);
         // Both the code and the store are bad here, and only the code's text appears. The order
         // of the checks is name, code, store.
         s.bridge.store_handle.reset();
       },
       connect("MD1-XXXX", "Ноутбук"), {code_refused}},
      {"connect without a store",
       [](Scene& s) {
         Scene::as_new_device(s);
         // The same missing store with a good code, so the check gets as far as the store and
         // reports it.
         s.bridge.store_handle.reset();
       },
       connect(code, "Ноутбук"), {"status=" + std::string(kStoreUnavailable)}},
      {"confirm with nothing joined asks no consent", new_device,
       [no_order](Scene& s) { no_order(s.confirm_existing_account_sas()); }, {},
       asked_nothing},
      {"confirm while busy",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         // Takes a hold that belongs to no join, so the words and the hold exist together and busy
         // is the only reason left to refuse.
         s.bridge.hold_busy();
       },
       [no_order](Scene& s) { no_order(s.confirm_existing_account_sas()); },
       {},
       [asked_nothing](Scene& s) {
         asked_nothing(s);
         // The busy check comes before the record is taken, so the words are still there once the
         // other work ends.
         EXPECT_TRUE(s.state.pending_target_link());
         // Gives back the hold this row took itself. It runs after the changes were compared, so
         // the release does not appear among them.
         s.bridge.release_busy();
       }},
      {"confirm without a store drops the record",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         // Consent is given here and the missing store is found after it. The record is already
         // taken at that point and is not put back, unlike after a refused gate.
         s.bridge.store_handle.reset();
       },
       [no_order](Scene& s) { no_order(s.confirm_existing_account_sas()); },
       {},
       [](Scene& s) {
         EXPECT_FALSE(s.state.pending_target_link());
         // The refusal comes before busy is held, or no result would arrive to release it.
         EXPECT_EQ(s.bridge.holds, 0);
       }},
      {"device list while one loads",
       [](Scene& s) { EXPECT_TRUE(s.state.refresh_account_devices()); },
       [no_order](Scene& s) { no_order(s.state.refresh_account_devices()); },
       {}},
      {"device list without an access token",
       [](Scene& s) { s.bridge.token.reset(); },
       [no_order](Scene& s) { no_order(s.state.refresh_account_devices()); },
       {"device_trust_state=unavailable"}},
  });
}

// Each row: a result that arrives after a user action that it must not undo. The busy holds
// balance whatever was dropped.
TEST(LinkingState, LateResultsNeverUndoALaterStep) {
  // In each row `before` starts a worker and then moves the state on, and `event` delivers the
  // worker's result. Tickets taken at the start let the state see that a result is out of date.
  run_rows({
      {"a failed approval after a successful cancellation",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.approving();
         // The cancellation is ordered and finished while the approval is still running, so that
         // approval's ticket now belongs to a link that has ended.
         s.state.apply_cancel_device_link_result(s.cancelling(), cancel_accepted());
       },
       [](Scene& s) {
         // A failed approval normally puts its records back and shows an error. Here that would
         // bring the words "old" back and replace cancelled with error, so the whole result is
         // dropped.
         s.state.apply_approve_device_link_result(s.link_ticket, approval_failed("x", "old", 1));
       },
       {},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.state(), "cancelled");
         EXPECT_FALSE(s.state.issuer_handshake());
         EXPECT_FALSE(s.state.approval_retry());
       }},
      {"a failed approval after a newer creation's result",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.approving();
         // A complete new creation runs while the approval of link 1 is still out. The state now
         // holds the words of link 2, which the old failure must not overwrite.
         s.words_shown(2, "newer-words");
       },
       [](Scene& s) {
         s.state.apply_approve_device_link_result(s.link_ticket, approval_failed("x", "old", 1));
       },
       {},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.state(), "sas_pending");
         EXPECT_EQ(words_of(s.state.issuer_handshake()), "newer-words");
         EXPECT_FALSE(s.state.approval_retry());
       }},
      {"a progress of a new link drops the records of the old one",
       [](Scene& s) {
         s.words_shown(1);
         // Leaves a handshake and a retry record of link 1 in the state. The event then begins and
         // reports link 2, so device_link_code is expected twice: emptied by the begin and filled
         // by the progress.
         s.state.apply_approve_device_link_result(s.approving(), approval_failed("x", "old", 1));
       },
       [](Scene& s) { s.link_created(2); },
       {"device_link_state=creating", "device_link_code=", "device_link_sas=",
        "device_link_code=" + std::string(issued(2).code.view()), "device_link_state=pending"},
       [](Scene& s) {
         EXPECT_EQ(s.state.issued_link()->link_id, issued(2).link_id);
         EXPECT_FALSE(s.state.issuer_handshake());
         EXPECT_FALSE(s.state.approval_retry());
       }},
      {"a creation's result after its cancelled link's progress",
       [](Scene& s) {
         // link_created stops after the progress, so the creation is still running when its link
         // is cancelled. Its ticket is kept for the result that comes after the cancellation.
         s.creation_ticket = s.link_created(1);
         s.state.apply_cancel_device_link_result(s.cancelling(), cancel_accepted());
       },
       [](Scene& s) {
         // Without the check of the ticket, the words "late" would be offered for approval on a
         // link that was already cancelled.
         s.state.apply_begin_device_link_result(s.creation_ticket, created(1, "late"));
       },
       {},
       [](Scene& s) { EXPECT_FALSE(s.state.issuer_handshake()); }},
      {"a poll started in pending that ends after the creation's result",
       [](Scene& s) {
         const CreationTicket ticket = s.link_created(1);
         s.status_ticket = s.polling();
         // The creation's result moves the state from pending to sas_pending while the poll is
         // out. The poll's answer describes the time before that.
         s.state.apply_begin_device_link_result(ticket, created(1, "w"));
       },
       [](Scene& s) {
         // Showing claimed now would replace sas_pending and take away the step in which the user
         // compares the words.
         s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::claimed));
       },
       {},
       [](Scene& s) { EXPECT_EQ(s.bridge.state(), "sas_pending"); }},
      {"a poll that ends in cancelling",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
         // The cancellation has no result yet. The poll's pending must not make the link look
         // alive again in between.
         s.cancelling();
       },
       [](Scene& s) {
         s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::pending));
       },
       {}},
      {"a poll that ends after cancelled",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
         s.state.apply_cancel_device_link_result(s.cancelling(), cancel_accepted());
       },
       [](Scene& s) {
         // A failed poll would normally give status_unknown. After a confirmed cancellation the
         // state is known, so even a failure is dropped.
         s.state.apply_refresh_device_link_result(s.status_ticket,
                                                  std::unexpected("fetch device link"));
       },
       {},
       [](Scene& s) { EXPECT_EQ(s.bridge.state(), "cancelled"); }},
      {"two polls in flight both apply",
       [](Scene& s) {
         s.link_created(1);
         s.status_ticket = s.polling();
         s.polling();
         // The state set by one poll's answer does not count as a later user step. That is why the
         // next answer still applies and moves the state from claimed on to approved.
         s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::claimed));
       },
       [](Scene& s) {
         s.state.apply_refresh_device_link_result(
             s.status_ticket, summary(issued(1).link_id, wire::LinkState::approved));
       },
       {"device_link_state=approved"}},
      {"a cancellation result for a link a newer creation replaced",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.cancelling();
         // Link 2 replaces link 1 while the cancellation of link 1 is out. Applying that success
         // would remove the link and code of link 2, which nobody cancelled.
         s.words_shown(2);
       },
       [](Scene& s) { s.state.apply_cancel_device_link_result(s.link_ticket, cancel_accepted()); },
       {},
       [](Scene& s) {
         EXPECT_EQ(s.state.issued_link()->link_id, issued(2).link_id);
         EXPECT_EQ(s.bridge.text(LinkText::device_link_code), issued(2).code.view());
       }},
      {"the running approval's result after a refused second approve",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.approving();
         // The refused attempt sets unavailable but does not make the running approval's ticket
         // out of date, so the success below still leads to key_setup.
         EXPECT_FALSE(s.approve_device_link());
       },
       [](Scene& s) { s.state.apply_approve_device_link_result(s.link_ticket, approved()); },
       {"device_link_state=key_setup", "device_link_sas="}},
      {"cancel_existing_account_link during a handshake frees the fields at once",
       [](Scene& s) {
         Scene::as_new_device(s);
         // No words were shown yet, so the event reports no cleared words. The hold is released by
         // Back itself and not when the worker ends, so the user does not wait for a slow
         // handshake.
         s.joining();
       },
       [](Scene& s) { s.state.cancel_existing_account_link(); },
       {"busy-", "target_link_state=idle"},
       [](Scene& s) { EXPECT_EQ(s.bridge.holds, 0); }},
      {"a join that ends after cancel_existing_account_link",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.join_ticket = s.joining();
         s.state.cancel_existing_account_link();
       },
       [](Scene& s) {
         // Back has already released this join's hold. A second release by the late result would
         // bring the count below zero, which the check for 0 holds would show.
         s.state.apply_connect_existing_account_result(s.join_ticket, pending("late"));
       },
       {},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.target_state(), "idle");
         EXPECT_FALSE(s.state.pending_target_link());
         EXPECT_EQ(s.bridge.holds, 0);
       }},
      {"an old join's late result while the next one runs keeps its hold",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.join_ticket = s.joining();
         s.state.cancel_existing_account_link();
         // A second join starts while the first worker has not reported yet. Each has its own
         // ticket, although both held the same busy property.
         s.joining();
       },
       [](Scene& s) {
         s.state.apply_connect_existing_account_result(s.join_ticket, pending("late"));
       },
       {},
       [](Scene& s) {
         EXPECT_EQ(s.bridge.target_state(), "handshake");
         // The one hold left belongs to the second join. If the first join's result released it,
         // the fields would be free while a handshake runs.
         EXPECT_EQ(s.bridge.holds, 1);
       }},
      {"cancel_existing_account_link while a completion runs",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         s.claiming();
         // Back is ignored while the completion runs, because the server may already have linked
         // the device. The state stays claiming, and the result in the event is applied in full as
         // if Back had not been pressed.
         s.state.cancel_existing_account_link();
         EXPECT_EQ(s.bridge.target_state(), "claiming");
       },
       [](Scene& s) { s.state.apply_confirm_existing_account_sas_result(linked_device()); },
       {"busy-", "access_token", "pickle_key", "device_id=" + uuid(9).to_string(),
        "display_name=Ноутбук Маши", "e2ee_ready=true", "activated=true", "online=true",
        "target_link_state=consumed", "target_link_sas=", "status=" + std::string(kDeviceLinked)},
       [](Scene& s) { EXPECT_EQ(s.bridge.holds, 0); }},
  });
}

// The system's check answers on a later turn of the event loop, minutes later at worst: an
// answer is applied only while nothing has moved on since it was asked, and while one is
// asked no second check is shown.
TEST(LinkingState, AConsentAnswerAppliesOnlyWhileNothingMovedOn) {
  // One question to the user: what was asked, what happened before the answer came, the answer
  // itself, and whether a worker may be ordered with it.
  struct Case {
    std::string_view name;
    std::function<void(Scene&)> before;
    ConsentFor operation;
    // What happens while the user answers.
    std::function<void(Scene&)> meanwhile;
    // An empty initializer is a consent that was given; a refusal carries its text as the error
    // value.
    platform::ConsentResult answer;
    bool ordered;
    std::string_view target_state;  // checked on the target only
  };
  // The starting point for every confirmation: a joined new device whose words are waiting to be
  // confirmed.
  const auto new_device_with_words = [](Scene& s) {
    Scene::as_new_device(s);
    s.words_ready();
  };
  const auto refused = platform::ConsentResult(std::unexpected(std::string("refused")));
  const std::vector<Case> cases = {
      {"add, answered", nothing, ConsentFor::add_device, nothing, {}, true, ""},
      {"add, after the link of an earlier creation was cancelled",
       [](Scene& s) { s.link_created(1); }, ConsentFor::add_device,
       [](Scene& s) { s.cancelling(); }, {}, false, ""},
      {"approve, answered", [](Scene& s) { s.words_shown(1); }, ConsentFor::approve_device,
       nothing, {}, true, ""},
      {"approve, after a cancellation", [](Scene& s) { s.words_shown(1); },
       ConsentFor::approve_device, [](Scene& s) { s.cancelling(); }, {}, false, ""},
      {"deactivate, answered", nothing, ConsentFor::deactivate_device, nothing, {}, true, ""},
      {"confirm, answered", new_device_with_words, ConsentFor::connect_this_device, nothing, {},
       true, "claiming"},
      {"confirm, after Back", new_device_with_words, ConsentFor::connect_this_device,
       [](Scene& s) { s.state.cancel_existing_account_link(); }, {}, false, "idle"},
      {"confirm, after Back and a new join", new_device_with_words,
       ConsentFor::connect_this_device,
       [](Scene& s) {
         // Back ends the words the question was about, and the next line brings new ones. The
         // answer was given for the old words, so it must not confirm the new ones, which stay in
         // sas_ready.
         s.state.cancel_existing_account_link();
         s.words_ready("new-words");
       },
       {}, false, "sas_ready"},
      // No answer within the bound is the gate's refusal: the words stay for another try.
      {"confirm, refused", new_device_with_words, ConsentFor::connect_this_device, nothing,
       refused, false, "presence_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.before(s);
    // The question and its answer are two separate calls joined by this ticket. The ticket
    // remembers what the question was about, so the answer can be matched with the state at the
    // time it arrives.
    const auto ticket = s.state.ask_consent(c.operation);
    // The ticket is dereferenced in each branch below, so the test has to stop here if there is
    // none.
    ASSERT_TRUE(ticket);
    // The ticket from the first question stays valid after this refusal; the rest of the loop uses
    // it.
    EXPECT_FALSE(s.state.ask_consent(c.operation)) << "a second check while one is shown";
    c.meanwhile(s);
    bool ordered = false;
    // Each operation takes its answer through its own function and returns its own type of order,
    // so the results are reduced to whether an order exists.
    switch (c.operation) {
      case ConsentFor::add_device:
        ordered = s.state.begin_device_link(*ticket, c.answer, "n", "p").has_value();
        break;
      case ConsentFor::approve_device:
        ordered = s.state.approve_device_link(*ticket, c.answer).has_value();
        break;
      case ConsentFor::deactivate_device:
        // The id has to be well formed. A malformed one would be refused for its own reason and
        // hide what the answer did.
        ordered = s.state.deactivate_account_device(*ticket, c.answer, uuid(4).to_string())
                      .has_value();
        break;
      case ConsentFor::connect_this_device:
        ordered = s.state.confirm_existing_account_sas(*ticket, c.answer).has_value();
        EXPECT_EQ(s.bridge.target_state(), c.target_state);
        break;
    }
    EXPECT_EQ(ordered, c.ordered);
    // An answer that did not start a completion must leave the words of the current join in place.
    // The exception is idle, where Back removed them; in claiming they have moved into the order.
    if (c.operation == ConsentFor::connect_this_device && c.target_state != "claiming") {
      EXPECT_TRUE(s.state.pending_target_link() || c.target_state == "idle")
          << "the words of the join that is shown stay";
    }
  }
}

// The state is derived from the failure's text without regard to case. When both words occur, fork
// wins over rollback: "rollback after a fork" gives fork. Any other text, and a fault without
// text, gives offline.
TEST(LinkingState, DeviceListFailuresAreClassifiedAndKeepTheRows) {
  struct Case {
    // Holds one of three outcomes: a list, an error text, or nullopt when the task ended by a
    // fault.
    std::optional<DeviceListLoad> outcome;
    std::string_view state;
  };
  const std::vector<Case> cases{
      {std::unexpected("Trust FORK detected"), "fork"},
      {std::unexpected("trust rollback detected"), "rollback"},
      {std::unexpected("rollback after a fork"), "fork"},
      {std::unexpected("fetch account devices"), "offline"},
      {std::unexpected("device roster has invalid current-device marker"), "offline"},
      {std::nullopt, "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Scene s;
    s.state.seed_account_devices({device_row(1, "Ноутбук", true)});
    // Sets the shown count to match the seeded row directly in the bridge double, so any count
    // change reported later would come from the result under test.
    s.bridge.count = 1;
    ASSERT_TRUE(s.state.refresh_account_devices());
    // Drops what the accepted refresh recorded, so the comparison covers the result alone.
    s.bridge.changes.clear();
    s.state.apply_refresh_account_devices_result(c.outcome);
    // An exact comparison with a single entry: the failure's text is not shown as a status and the
    // count is not reported again.
    EXPECT_EQ(s.bridge.changes, std::vector{"device_trust_state=" + std::string(c.state)});
    // Stops before the row is read by index if the list was emptied.
    ASSERT_EQ(s.state.account_devices().size(), 1u);
    EXPECT_EQ(s.state.account_devices()[0].name, "Ноутбук");
  }
}

// Applies two results in a row: the first keeps the number of rows and the second changes it from
// 1 to 2.
TEST(LinkingState, DeviceListSuccessReplacesTheRowsAndSignalsOnlyANewCount) {
  Scene s;
  s.state.seed_account_devices({device_row(1, "Ноутбук", true)});
  s.bridge.count = 1;
  ASSERT_TRUE(s.state.refresh_account_devices());
  s.bridge.changes.clear();
  // The list has one row before and after, but its name differs. The rows must be replaced even
  // though no new count is reported, so equal counts must not be taken for equal lists.
  s.state.apply_refresh_account_devices_result(
      DeviceListLoad(std::vector{device_row(1, "Рабочий", true)}));
  EXPECT_EQ(s.bridge.changes, std::vector<std::string>{"device_trust_state=verified"});
  EXPECT_EQ(s.state.account_devices()[0].name, "Рабочий");

  // The first result ended that load, so a new one is accepted. While one is still running a
  // second would be refused.
  ASSERT_TRUE(s.state.refresh_account_devices());
  s.bridge.changes.clear();
  s.state.apply_refresh_account_devices_result(
      DeviceListLoad(std::vector{device_row(1, "Рабочий", true), device_row(2, "Планшет")}));
  EXPECT_THAT(s.bridge.changes, UnorderedElementsAreArray(std::vector<std::string>{
                                    "account_device_count=2", "device_trust_state=verified"}));
  EXPECT_EQ(s.state.account_devices().size(), 2u);
}

// A deactivation's result is a whole new device list and is applied like a refresh. The difference
// lies in failure, which shows its text as the status and sets error instead of a classified
// state.
TEST(LinkingState, DeactivationAsksConsentFirstAndAppliesAsTheDeviceList) {
  // A well-formed id is enough to be accepted here: the accepted row seeds no device list first.
  const std::string laptop = uuid(302).to_string();
  const std::vector<std::string> asked{std::string(platform::kDeactivateTrustedDevicePrompt)};
  // Returns a step that fits both places in a row: it is the event of the refused and accepted
  // rows, and it is called inside `before` where a result is to follow.
  const auto deactivate = [](std::string id, bool ordered) {
    return [=](Scene& s) {
      EXPECT_EQ(s.deactivate_account_device(id).has_value(), ordered);
    };
  };
  // Puts two rows in the state and the same number in the bridge, so that a result with two rows
  // is no change of count and one with a single row is.
  const auto seeded = [](Scene& s) {
    s.state.seed_account_devices({device_row(1, "Ноутбук", true), device_row(2, "Планшет")});
    s.bridge.count = 2;
  };
  const auto rows_kept = [](Scene& s) {
    EXPECT_EQ(s.state.account_devices().size(), 2u);
    EXPECT_EQ(s.bridge.count, 2);
  };
  run_rows({
      {"a refused gate changes only the status",
       [](Scene& s) { s.gate.refuse_next("Системная проверка пользователя не подтверждена"); },
       deactivate(laptop, false), {"status=Системная проверка пользователя не подтверждена"}},
      {"an empty argument", nothing, deactivate("", false), {"device_trust_state=unavailable"},
       [asked](Scene& s) { EXPECT_EQ(s.gate.prompts, asked) << "consent is asked first"; }},
      {"a malformed argument", nothing, deactivate("laptop", false),
       {"device_trust_state=unavailable"},
       [asked](Scene& s) { EXPECT_EQ(s.gate.prompts, asked); }},
      {"no pickle key", [](Scene& s) { s.bridge.key.reset(); }, deactivate(laptop, false),
       {"device_trust_state=unavailable"}},
      {"accepted", nothing, deactivate(laptop, true), {"device_trust_state=deactivating"}},
      {"success with as many rows emits no count",
       [=](Scene& s) {
         seeded(s);
         deactivate(laptop, true)(s);
       },
       [](Scene& s) {
         // The list comes back with two rows, equal to the count already shown, so only the trust
         // state is reported.
         s.state.apply_deactivate_account_device_result(
             DeviceListLoad(std::vector{device_row(1, "Ноутбук", true), device_row(2, "Планшет")}));
       },
       {"device_trust_state=verified"}, rows_kept},
      {"success with fewer rows",
       [=](Scene& s) {
         seeded(s);
         deactivate(laptop, true)(s);
       },
       [](Scene& s) {
         // One row instead of two, so the new count is reported together with the state.
         s.state.apply_deactivate_account_device_result(
             DeviceListLoad(std::vector{device_row(1, "Ноутбук", true)}));
       },
       {"account_device_count=1", "device_trust_state=verified"}},
      {"failure shows its text and keeps the rows",
       [=](Scene& s) {
         seeded(s);
         deactivate(laptop, true)(s);
       },
       [](Scene& s) {
         // No new list came with the failure, so the two rows and the count stay as they were.
         s.state.apply_deactivate_account_device_result(
             std::unexpected("device revocation rejected"));
       },
       {"device_trust_state=error", "status=device revocation rejected"}, rows_kept},
  });
}

// Each side learns when the other ends the link. On the issuer the status poll also runs while
// the words are compared, and then brings only the link's end; on the new device a watch of the
// shown words ends them when the server says the link is over, and Back cancels the link there.
TEST(LinkingState, TheEndOfTheLinkOnTheOtherSideEndsItHere) {
  // Builds an event that delivers the given server state for link 1 as the answer to the poll held
  // in the Scene.
  const auto poll_answers = [](wire::LinkState state) {
    return [state](Scene& s) {
      s.actions = s.state.apply_refresh_device_link_result(
          s.status_ticket, DeviceLinkStatus(summary(issued(1).link_id, state)));
    };
  };
  // The poll starts after the words are shown, so its ticket is current. Where pending or claimed
  // is ignored below, the reason is the comparison in progress and not an outdated poll.
  const auto comparing = [](Scene& s) {
    s.words_shown(1);
    s.status_ticket = s.polling();
  };
  // The watch reports with the ticket of the join whose words it follows, which is how its end is
  // matched with the words shown at that time.
  const auto watch_ends = [](TargetLinkEnd end) {
    return [end](Scene& s) { s.state.apply_target_link_watch_result(s.join_ticket, end); };
  };
  // The second check goes through the confirmation as well, so it also shows that no other copy of
  // the record can be used.
  const auto words_dropped = [](Scene& s) {
    EXPECT_FALSE(s.state.pending_target_link());
    EXPECT_FALSE(s.confirm_existing_account_sas()) << "nothing is left to confirm";
  };
  const auto words_kept = [](Scene& s) { EXPECT_TRUE(s.state.pending_target_link()); };
  run_rows({
      {"the server's pending while the words are compared", comparing,
       poll_answers(wire::LinkState::pending), {},
       [](Scene& s) { EXPECT_EQ(words_of(s.state.issuer_handshake()), kWords); }},
      {"the new device's claim while the words are compared", comparing,
       poll_answers(wire::LinkState::claimed), {},
       [](Scene& s) { EXPECT_TRUE(s.approve_device_link()) << "the approval still runs"; }},
      {"the new device went back while the words are compared", comparing,
       poll_answers(wire::LinkState::cancelled), {"device_link_state=cancelled"},
       [](Scene& s) { EXPECT_THAT(s.actions, IsEmpty()); }},
      {"the link expired while the words are compared", comparing,
       poll_answers(wire::LinkState::expired), {"device_link_state=expired"}},
      {"an approval that found the link cancelled before the claim",
       [](Scene& s) {
         s.words_shown(1);
         s.link_ticket = s.approving();
       },
       [](Scene& s) {
         // This failure text is recognised: the result is cancelled without any status, where
         // other texts give error and show themselves. The code stays on screen as it does when a
         // poll reports the end.
         s.state.apply_approve_device_link_result(
             s.link_ticket,
             approval_failed(std::string(kLinkCancelledBeforeApproval), "a-b-c-d / e-f-g-h", 1));
       },
       {"device_link_state=cancelled"},
       [](Scene& s) { EXPECT_FALSE(s.bridge.text(LinkText::device_link_code).empty()); }},
      {"the handshake's failure after the server called the link cancelled",
       [](Scene& s) {
         s.creation_ticket = s.link_created(1);
         s.status_ticket = s.polling();
         // The poll ends the link in the state while the creation's worker is still waiting for
         // the other device.
         s.state.apply_refresh_device_link_result(
             s.status_ticket, DeviceLinkStatus(summary(issued(1).link_id,
                                                       wire::LinkState::cancelled)));
       },
       [](Scene& s) {
         // The handshake fails as a consequence of the cancellation. Showing error would hide the
         // real reason, so the state stays cancelled and nothing is reported.
         s.state.apply_begin_device_link_result(
             s.creation_ticket, std::unexpected(std::string("issuer Noise relay rejected")));
       },
       {}},

      {"the trusted device cancelled while the words are shown",
       [](Scene& s) { Scene::as_new_device(s); s.words_ready(); },
       watch_ends(TargetLinkEnd::cancelled),
       {"target_link_sas=", "target_link_state=cancelled",
        "status=" + std::string(kLinkCancelledByIssuer)},
       words_dropped},
      {"the link expired while the words are shown",
       [](Scene& s) { Scene::as_new_device(s); s.words_ready(); },
       watch_ends(TargetLinkEnd::expired),
       {"target_link_sas=", "target_link_state=error", "status=" + std::string(kLinkCodeExpired)},
       words_dropped},
      {"the trusted device cancelled after a refused confirmation",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         s.gate.refuse_next("refused");
         // A refused confirmation puts the words back, with the state presence_unavailable instead
         // of sas_ready. The end of the link must be recognised in this state too.
         EXPECT_FALSE(s.confirm_existing_account_sas());
       },
       watch_ends(TargetLinkEnd::cancelled),
       {"target_link_sas=", "target_link_state=cancelled",
        "status=" + std::string(kLinkCancelledByIssuer)},
       words_dropped},
      {"a watch that was stopped",
       [](Scene& s) { Scene::as_new_device(s); s.words_ready(); },
       watch_ends(TargetLinkEnd::stopped), {}, words_kept},
      {"a watch that ends after Back",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         // Back has already set idle and removed the words, so the watch's end finds nothing to do
         // and shows no message.
         s.state.cancel_existing_account_link();
       },
       watch_ends(TargetLinkEnd::cancelled), {}},
      {"a watch of earlier words that ends after a new join's words",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready("old");
         // The next words_ready replaces the ticket in the Scene, so the first one is saved here
         // and put back below. The event then reports with the ticket of the watch that followed
         // the words "old".
         const JoinTicket earlier = s.join_ticket;
         s.state.cancel_existing_account_link();
         s.words_ready("new");
         s.join_ticket = earlier;
       },
       watch_ends(TargetLinkEnd::cancelled), {},
       [](Scene& s) { EXPECT_EQ(s.state.pending_target_link()->handshake.sas_text, "new"); }},
      {"a watch that ends while the completion runs",
       [](Scene& s) {
         Scene::as_new_device(s);
         s.words_ready();
         // From here on the completion's own result decides. The server may report an end because
         // this very completion used the link, so the watch must not turn claiming into cancelled.
         s.claiming();
       },
       watch_ends(TargetLinkEnd::cancelled), {},
       [](Scene& s) { EXPECT_EQ(s.bridge.target_state(), "claiming"); }},
  });
}

// The words start a watch of their link, which stops once they go; Back cancels the link on the
// server while its code is known here, and never while a completion may already have used it.
TEST(LinkingState, BackCancelsTheLinkOnTheServerAndTheWatchStops) {
  struct Case {
    std::string_view name;
    std::function<void(Scene&)> before;
    // Whether Back returns an order to cancel the link on the server. It is false when no code is
    // held any more and when a completion is running.
    bool cancels;
  };
  const std::vector<Case> cases{
      {"at the words", [](Scene& s) { s.words_ready(); }, true},
      {"during the handshake", [](Scene& s) { s.join_ticket = s.joining(); }, true},
      {"after a refused confirmation",
       [](Scene& s) {
         s.words_ready();
         s.gate.refuse_next("refused");
         // The refusal puts the record back together with its code, so Back still knows which link
         // to cancel.
         EXPECT_FALSE(s.confirm_existing_account_sas());
       },
       true},
      {"with nothing started", nothing, false},
      {"after a failed handshake",
       [](Scene& s) {
         // The failed join dropped its attempt, so no link is left here for Back to cancel.
         s.state.apply_connect_existing_account_result(
             s.joining(), std::unexpected(std::string("poll target Noise relay")));
       },
       false},
      {"a second time",
       [](Scene& s) {
         s.words_ready();
         // The first Back hands out the order and gives up the code, so the link is not cancelled
         // twice.
         EXPECT_TRUE(s.state.cancel_existing_account_link());
       },
       false},
      {"while a completion runs",
       [](Scene& s) {
         s.words_ready();
         // The completion may already have used the link, so a cancellation sent now could hit a
         // device that has just been linked.
         s.claiming();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Scene::as_new_device(scene);
    c.before(scene);
    const auto order = scene.state.cancel_existing_account_link();
    // An ASSERT, so that a wrong answer ends the test before the order is examined.
    ASSERT_EQ(order.has_value(), c.cancels);
    if (order) {
      // The id comes from the fixture's code. The order names the link the user joined.
      EXPECT_EQ(order->code.link_id, uuid(2));
      // Checked only when there is an order, because the other cases end in different states: a
      // running completion, for example, stays in claiming.
      EXPECT_EQ(scene.bridge.target_state(), "idle");
    }
    // A watch exists only once words were shown, so cases without words skip this. Where there is
    // one, it must have been told to stop, by Back or by the confirmation that took the words.
    if (scene.watch) {
      EXPECT_TRUE(scene.watch->input.stop.stop_requested()) << "the watch stops";
    }
  }

  // The second part follows one watch from its start to a confirmation, without Back, to show that
  // it runs while the words are shown and that Back is not the only thing that stops it.
  Scene scene;
  Scene::as_new_device(scene);
  scene.words_ready();
  ASSERT_TRUE(scene.watch);
  EXPECT_EQ(scene.watch->input.code.link_id, uuid(2));
  // The watch carries the attempt number of the join that brought the words. With it, the end of
  // an old watch can be told apart from the end of the current one.
  EXPECT_EQ(scene.watch->ticket.attempt, scene.join_ticket.attempt);
  EXPECT_FALSE(scene.watch->input.stop.stop_requested());
  // The accepted confirmation takes the words, and with them goes the reason to watch the link.
  scene.claiming();
  EXPECT_TRUE(scene.watch->input.stop.stop_requested()) << "a confirmation stops the watch";
}

}  // namespace
}  // namespace linking_test
