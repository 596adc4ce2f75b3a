// ChatBackend and one-to-one calls: the checks and texts of placing, answering, rejecting,
// muting and ending a call on the interface thread, and the poll that folds the call's shared
// flags and the peer's call controls found among the loaded rows into the call properties.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/calls/call_offers.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/call_workers.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/crypto/sealing/call_frame.hpp"
#include "zb/store/conversations.hpp"
#include "zb/wire/wire.hpp"

namespace {

using zb::bridge::ChatBackendState;
using zb::bridge::to_interface_text;

// The kinds peer_control looks for. A row of another kind is skipped before its body is parsed.
constexpr std::array<std::string_view, 3> kControlKinds{"call_answer", "call_reject",
                                                         "call_hangup"};

// Uses the environment's wall clock, the one start_call also hands to new_call_offer, so an
// offer's expiry and the liveness checks here are measured on the same clock.
std::int64_t call_now_ms() {
  return zb::now_unix_ms(*zb::bridge::backend_environment().wall_clock);
}

// Leaves call_state as it is. The phase is a code word that refresh_call_state compares with
// "ending", so it must keep its exact spelling; the detail is text for the user.
void set_call_texts(ChatBackend& object, std::string_view phase, std::string_view detail) {
  object.setCall_phase(to_interface_text(phase));
  object.setCall_detail(to_interface_text(detail));
}

// With three texts the first is the state line, and the phase moves to second place. Dropping an
// argument silently picks the overload above, which would read the state as a phase.
void set_call_texts(ChatBackend& object, std::string_view state, std::string_view phase,
                    std::string_view detail) {
  object.setCall_state(to_interface_text(state));
  set_call_texts(object, phase, detail);
}

// What every call task starts from, when the backend has a store, a session, the key and an
// own device identifier.
std::optional<zb::backend::CallTaskInputs> call_inputs(const ChatBackend& object,
                                                       const zb::Uuid& peer_device) {
  const ChatBackendState& state = object.backend_state();
  // The three optionals are dereferenced below, so this test has to come first. Callers treat an
  // empty result as a reason to return before any call state changes.
  if (!state.store || !state.access_token || !state.pickle_key) return std::nullopt;
  // The own device identifier is kept as interface text, so it is parsed anew for each task; text
  // that is no UUID counts as having no identifier.
  const auto own = zb::Uuid::parse(zb::bridge::to_backend_text(object.device_id()));
  if (!own) return std::nullopt;
  zb::backend::CallTaskInputs inputs;
  // The state is const here, so these assignments copy. The backend keeps its own session values
  // while the caller moves the inputs into a worker.
  inputs.store = *state.store;
  inputs.origin = zb::bridge::backend_environment().server_origin;
  inputs.access_token = *state.access_token;
  inputs.device_id = *own;
  inputs.state_key = *state.pickle_key;
  inputs.peer_device_id = peer_device;
  return inputs;
}

// The peer device of a direct conversation; none for a group, or when the store cannot tell.
std::optional<zb::Uuid> peer_device_of(const ChatBackendState& state,
                                       const zb::Uuid& conversation_id) {
  if (!state.store) return std::nullopt;
  // The result has two layers: the outer one is empty when the read failed, the inner one when the
  // conversation has no single peer. Both reach the caller as an empty optional.
  auto peer = zb::store::conversation_peer_device(*state.store, conversation_id);
  if (!peer) return std::nullopt;
  return *peer;
}

// Drops the finished call and shows its outcome.
void end_call(ChatBackend& object, const zb::bridge::CallOutcome& outcome) {
  ChatBackendState& state = object.backend_state();
  // Releases only this side's hold on the flags; a worker that still has the shared pointer can go
  // on using them. Code that reads the flags afterwards has to test for null.
  state.call_flags.reset();
  state.active_call.reset();
  object.setCall_active(false);
  object.setCall_muted(false);
  object.setCall_peer_speaking(false);
  object.setCall_peer_muted(false);
  // Only the state line returns to "no call". The phase and detail take the worker's outcome and
  // stay visible until dismiss_call_feedback or the next call replaces them.
  object.setCall_state(QStringLiteral("Нет активного звонка"));
  set_call_texts(object, outcome.call_phase, outcome.call_detail);
  object.setStatus(to_interface_text(outcome.status));
}

// Runs when the dialing worker reports its outcome. The reload concerns whichever conversation is
// selected at that moment, which need not be the one that was called.
void apply_toggle_call_result(ChatBackend& object, zb::bridge::CallOutcome outcome) {
  end_call(object, outcome);
  object.reload_selected_conversation();
}

void apply_answer_call_result(ChatBackend& object, zb::bridge::CallOutcome outcome) {
  end_call(object, outcome);
}

// Sends `action` for `offer`'s call to the peer of its conversation; without a peer, or
// without what a task needs, nothing is sent and nothing shown.
void spawn_call_control(const ChatBackend& object, const zb::wire::CallOfferContent& offer,
                        zb::wire::CallControlAction action) {
  // The peer comes from the offer's conversation, not from the selected one, so a hangup still
  // goes to the right device after the user has opened another chat.
  const auto peer = peer_device_of(object.backend_state(), offer.conversation_id);
  if (!peer) return;
  auto inputs = call_inputs(object, *peer);
  if (!inputs) return;
  // The worker gets neither the interface thread nor a callback, so nothing here learns whether
  // the control was delivered.
  zb::bridge::start_call_control_worker(std::move(*inputs), offer, action);
}

// The last step of answering `offer` from `sender`, carried by the message `message`, once it
// was found live in the selected conversation. An answered offer never rings again.
void answer_offer(ChatBackend& object, const zb::wire::CallOfferContent& offer,
                  const zb::Uuid& sender, const zb::Uuid& message) {
  ChatBackendState& state = object.backend_state();
  // An empty selection also compares unequal. The offer then keeps ringing, since nothing has been
  // changed yet.
  if (state.selected_conversation != offer.conversation_id) return;
  // Gathered before the first change of state, so a missing session cannot leave a call marked
  // active with no worker behind it.
  auto inputs = call_inputs(object, sender);
  if (!inputs) return;
  // Each call gets its own flags, so a stop or mute set for an earlier call does not carry over.
  // This side writes keep_running and local_muted and reads peer_speaking, peer_muted and
  // call_connected.
  state.call_flags = std::make_shared<zb::backend::CallFlags>();
  state.active_call = offer;
  state.settled_offers.add(message, offer.expires_at_ms);
  // The offer is still read below when the worker starts, so the caller must not pass a reference
  // into the ringing offer that is cleared here.
  state.incoming_offer.reset();
  object.setCall_active(true);
  object.setCall_muted(false);
  object.setIncoming_call(false);
  set_call_texts(object, "Соединение установлено", "connected",
                 "Аудиопоток защищён отдельным E2EE-ключом");
  object.setStatus(QStringLiteral("Защищённый звонок подключается…"));
  zb::bridge::start_answering_worker(object.qt_thread(), std::move(*inputs), offer,
                                     state.call_flags, apply_answer_call_result);
}

// Answers a readable offer when it is still live; an expired one stops ringing.
void answer_if_live(ChatBackend& object, const zb::wire::CallOfferContent& offer,
                    const zb::Uuid& sender, const zb::Uuid& message) {
  // Checked at the moment of answering, because an offer can expire while it is still ringing or
  // shown as a row.
  if (!zb::wire::call_offer_is_live(offer, call_now_ms())) {
    object.setStatus(QStringLiteral("Приглашение на звонок уже истекло"));
    object.backend_state().incoming_offer.reset();
    object.setIncoming_call(false);
    return;
  }
  answer_offer(object, offer, sender, message);
}

// Only asks for the end. The call stays active in the "ending" phase until its worker reports and
// end_call clears the state, so call_flags and active_call are kept here.
void hang_up(ChatBackend& object) {
  ChatBackendState& state = object.backend_state();
  if (state.call_flags) state.call_flags->keep_running = false;
  if (state.active_call) {
    spawn_call_control(object, *state.active_call, zb::wire::CallControlAction::hangup);
  }
  set_call_texts(object, "Завершаем звонок…", "ending", "Завершаем защищённый аудиоканал");
  object.setStatus(QStringLiteral("Завершаем звонок…"));
}

// A missing selection and a missing peer are shown as "privacy_error", while a missing store,
// session or key returns silently. No call state is touched until all checks have passed.
void start_call(ChatBackend& object) {
  ChatBackendState& state = object.backend_state();
  if (!state.selected_conversation) {
    object.setStatus(QStringLiteral("Сначала выберите прямой чат"));
    set_call_texts(object, "privacy_error", "Для звонка нужен выбранный прямой чат");
    return;
  }
  if (!state.store || !state.access_token || !state.pickle_key) return;
  const zb::Uuid conversation = *state.selected_conversation;
  const auto peer = peer_device_of(state, conversation);
  if (!peer) {
    object.setStatus(QStringLiteral("Для звонка нужен прямой чат"));
    set_call_texts(object, "privacy_error", "UUID собеседника недоступен");
    return;
  }
  auto inputs = call_inputs(object, *peer);
  // Still needed after the session checks above: an own device identifier that cannot be parsed is
  // found only in call_inputs.
  if (!inputs) return;
  const zb::bridge::BackendEnvironment& environment = zb::bridge::backend_environment();
  zb::wire::CallOfferContent offer =
      zb::crypto::new_call_offer(conversation, *environment.wall_clock, *environment.random);
  state.call_flags = std::make_shared<zb::backend::CallFlags>();
  // Copied before the offer is moved into the worker below. peer_control later matches the peer's
  // controls against the identifiers in this copy.
  state.active_call = offer;
  object.setCall_active(true);
  object.setCall_muted(false);
  set_call_texts(object, "Вызываем собеседника…", "dialing", "Отправляем защищённое приглашение");
  object.setStatus(QStringLiteral("Защищённый звонок · ожидаем собеседника"));
  zb::bridge::start_dialing_worker(object.qt_thread(), std::move(*inputs), std::move(offer),
                                   state.call_flags, conversation, apply_toggle_call_result);
}

// The newest control of the peer about `call` among the loaded rows.
std::optional<zb::wire::CallControlContent> peer_control(const ChatBackendState& state,
                                                         const zb::wire::CallOfferContent& call) {
  // Walks from the last row backwards, so the latest control decides. If the peer's call_answer is
  // followed by a call_hangup, the hangup is returned and the answer is never reached.
  for (auto row = state.message_rows.rbegin(); row != state.message_rows.rend(); ++row) {
    // Own rows are passed over, or the hangup sent by this device would read as one from the peer.
    if (row->own || std::ranges::find(kControlKinds, row->content_kind) == kControlKinds.end()) {
      continue;
    }
    auto control = zb::wire::read<zb::wire::CallControlContent>(row->raw_body);
    // An unreadable body or a control of another call does not end the search. Older calls leave
    // controls in the same conversation, so both identifiers must match.
    if (control && control->call_id == call.call_id &&
        control->conversation_id == call.conversation_id) {
      return std::move(*control);
    }
  }
  return std::nullopt;
}

}  // namespace

void ChatBackend::toggle_call() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("toggle_call"), [&] {
    // The property stays true until the worker's outcome arrives. Toggling while dialing or ending
    // therefore leads to hang_up, never to a second call.
    if (call_active()) {
      hang_up(*this);
    } else {
      start_call(*this);
    }
  });
}

void ChatBackend::answer_call(std::int32_t index) {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("answer_call"), [&] {
    if (call_active()) return;
    const std::size_t row_index = static_cast<std::size_t>(std::max(index, 0));
    if (row_index >= state_->message_rows.size()) return;
    const zb::wire::LocalMessage& row = state_->message_rows[row_index];
    // This device's own offer is a call it placed, never one to answer.
    if (row.content_kind != zb::backend::kCallOfferKind || row.own) return;
    const auto offer = zb::wire::read<zb::wire::CallOfferContent>(row.raw_body);
    // A body that cannot be read only sets the status line; the call state and a ringing offer
    // stay as they were.
    if (!offer) {
      setStatus(QStringLiteral("Повреждённое приглашение на звонок"));
      return;
    }
    // The row's sender becomes the peer device, so answering needs no peer lookup in the store.
    answer_if_live(*this, *offer, row.sender_device_id, row.client_event_id);
  });
}

void ChatBackend::answer_incoming_call() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("answer_incoming_call"), [&] {
    if (call_active() || !state_->incoming_offer) return;
    // A copy: answering clears the ringing offer.
    const zb::backend::RingingOffer ringing = *state_->incoming_offer;
    if (state_->selected_conversation != ringing.conversation_id) {
      // The call rings in a conversation the user left: answering opens it.
      const bool hidden = std::ranges::none_of(state_->conversation_rows, [&](const auto& row) {
        return row.conversation_id == ringing.conversation_id;
      });
      // answer_offer ignores an offer whose conversation is not selected, so the switch has to
      // come before it. The hidden argument says that no loaded sidebar row has this conversation.
      open_conversation_for_call(ringing.conversation_id, hidden);
      reload_selected_conversation();
    }
    answer_if_live(*this, ringing.offer, ringing.sender_device_id, ringing.client_event_id);
  });
}

void ChatBackend::reject_incoming_call() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("reject_incoming_call"), [&] {
    if (!state_->incoming_offer) return;
    // Copied because the reset below destroys the ringing offer, while the reject control still
    // needs its call and conversation.
    const zb::wire::CallOfferContent offer = state_->incoming_offer->offer;
    state_->settled_offers.add(state_->incoming_offer->client_event_id, offer.expires_at_ms);
    state_->incoming_offer.reset();
    setIncoming_call(false);
    // No call runs; the line of an earlier missed call says nothing of this one.
    set_call_texts(*this, "Нет активного звонка", "declined", "Вы отклонили входящий звонок");
    setStatus(QStringLiteral("Звонок отклонён"));
    // Sent last and without a result: the refusal is shown here even when there is no peer or
    // session to send it with.
    spawn_call_control(*this, offer, zb::wire::CallControlAction::reject);
  });
}

void ChatBackend::toggle_call_mute() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("toggle_call_mute"), [&] {
    if (!call_active()) return;
    const bool muted = !call_muted();
    // The shared flag is what the worker can see, the property is what the interface shows; both
    // take the same value.
    if (state_->call_flags) state_->call_flags->local_muted = muted;
    setCall_muted(muted);
    setStatus(muted ? QStringLiteral("Микрофон выключен") : QStringLiteral("Микрофон включён"));
  });
}

void ChatBackend::dismiss_call_feedback() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("dismiss_call_feedback"), [&] {
    if (call_active() || incoming_call()) return;
    // The two-text form clears the phase and detail but leaves the state line. A running or
    // ringing call never gets here, so its texts are not wiped.
    set_call_texts(*this, "idle", "");
  });
}

// Works in order: the shared flags, then the expiry, then the peer's latest control. Later steps
// overwrite the texts of earlier ones. The call is only told to stop here; end_call runs when the
// worker reports.
void ChatBackend::refresh_call_state() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("refresh_call_state"), [&] {
    if (!call_active()) return;
    const zb::backend::SharedCallFlags& flags = state_->call_flags;
    setCall_peer_speaking(flags && flags->peer_speaking);
    setCall_peer_muted(flags && flags->peer_muted);
    const bool connected = flags && flags->call_connected;
    // A call being hung up keeps "ending" until its worker reports how it ended.
    const bool ending = call_phase() == QLatin1String("ending");
    if (connected && !ending) {
      set_call_texts(*this, "Соединение установлено", "connected", "Защищённый аудиоканал активен");
    }
    if (!state_->active_call) return;
    const zb::wire::CallOfferContent& call = *state_->active_call;
    // The expiry limits only the wait for the peer; a connected call may outlast its offer. This
    // branch returns before the loaded controls are looked at.
    if (!connected && !zb::wire::call_offer_is_live(call, call_now_ms())) {
      if (flags) flags->keep_running = false;
      set_call_texts(*this, "Не удалось дозвониться", "missed",
                     "Собеседник не ответил в течение минуты");
      return;
    }
    const auto control = peer_control(*state_, call);
    if (!control) return;
    switch (control->action) {
      case zb::wire::CallControlAction::answer:
        // The answer stays among the loaded rows, so every poll finds it again. Without this test
        // a connected call would fall back to "connecting" each time.
        if (!connected && !ending) {
          set_call_texts(*this, "Собеседник ответил", "connecting",
                         "Устанавливаем защищённый аудиоканал…");
        }
        break;
      case zb::wire::CallControlAction::reject:
        // Clearing keep_running asks the worker to finish. The texts set here last until its
        // outcome replaces them in end_call.
        if (flags) flags->keep_running = false;
        set_call_texts(*this, "Собеседник отклонил звонок", "declined",
                       "Собеседник отклонил вызов");
        break;
      case zb::wire::CallControlAction::hangup:
        if (flags) flags->keep_running = false;
        set_call_texts(*this, "Собеседник завершил звонок", "ended",
                       "Собеседник завершил защищённый звонок");
        break;
    }
  });
}
