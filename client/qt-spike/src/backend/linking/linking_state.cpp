/*
 * Turns user actions and worker results into changes of the pending records and of the bridge's
 * linking properties. A gated action goes from a consent question to a start method that returns
 * an order; the caller runs it and brings the outcome to the matching apply method. Three counters
 * decide whether something late still counts: `attempt_` and `step_` on the issuer,
 * `join_attempt_` on the target. Records that a worker needs are moved into its order, so a field
 * is empty while its record is away. Each hold on `busy` is paired with one release, guarded by
 * `joining_` or `completing_`.
 */
#include "backend/linking/linking_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/store/local_account.hpp"
#include "zb/wire/enumeration.hpp"

namespace zb::linking {
namespace {

// Folds just A to Z in a copy of `text`, so UTF-8 bytes of other letters stay as they are. The
// needle must already be lower case: "Limit" as a needle would never match.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered.find(lower_needle) != std::string::npos;
}

// The order decides when a text holds both words: "rollback after fork" gives "fork". Everything
// else, the text of an internal fault included, counts as "offline".
std::string_view trust_state_of_failure(std::string_view text) {
  if (contains_ignoring_ascii_case(text, "fork")) return "fork";
  if (contains_ignoring_ascii_case(text, "rollback")) return "rollback";
  return "offline";
}

// Call this only after finding that the outcome is missing or holds an error: `error()` on a
// successful result is undefined behaviour.
template <class Outcome>
std::string failure_text(const std::optional<Outcome>& outcome) {
  return outcome ? outcome->error() : std::string(kLinkingTaskFault);
}

}  // namespace

LinkingState::LinkingState(LinkingBridge& bridge) : bridge_(bridge) {}

LinkingState::~LinkingState() { stop_watch(); }

// The stop is requested before the source is dropped, because destroying a stop source does not
// signal its tokens and the watch would run on. Without a watch this does nothing.
void LinkingState::stop_watch() {
  if (watch_) watch_->request_stop();
  watch_.reset();
}

void LinkingState::seed_account_devices(std::vector<wire::AccountDevice> rows) {
  devices_ = std::move(rows);
}

// Copies the store and the token, so the order owns its inputs whatever the bridge changes later.
// The pickle key is not checked here; start methods that need it test it themselves.
std::optional<AccountDeviceInput> LinkingState::account_input() const {
  auto device_id = Uuid::parse(bridge_.text(LinkText::device_id));
  if (!bridge_.store() || !bridge_.access_token() || !device_id) return std::nullopt;
  return AccountDeviceInput{*bridge_.store(), *bridge_.access_token(), *device_id};
}

bool LinkingState::names_issued_link(const Uuid& link_id) const {
  return issued_link_ && issued_link_->link_id == link_id;
}

void LinkingState::set(LinkText property, std::string_view value) {
  if (bridge_.text(property) != value) bridge_.set_text(property, value);
}

void LinkingState::set(LinkFlag property, bool value) {
  if (bridge_.flag(property) != value) bridge_.set_flag(property, value);
}

// The step grows even when the text stays the same, so a status poll begun before this event is
// dropped in either case.
void LinkingState::set_link_state_locally(std::string_view value) {
  ++step_;
  set(LinkText::device_link_state, value);
}

// `joining_` makes the release happen once per join. A cancel with no join running must not give
// back a hold that it never took.
void LinkingState::end_join() {
  if (!joining_) return;
  joining_ = false;
  bridge_.release_busy();
}

std::optional<ConsentTicket> LinkingState::ask_consent(ConsentFor operation) {
  // Only a question that is still current blocks a new one. If one was asked for an approval at
  // step 4 and the step is now 5, it is replaced, and its late answer fails on the serial.
  if (asked_ && consent_current(*asked_)) return std::nullopt;
  std::string_view prompt;
  switch (operation) {
    case ConsentFor::add_device:
      if (bridge_.text(LinkText::device_link_state) == "creating") return std::nullopt;
      // When the room cannot be determined, `value_or(true)` lets the question go ahead; only a
      // definite "no room" refuses here.
      if (bridge_.store() && !account_has_room(*bridge_.store()).value_or(true)) {
        set_link_state_locally("device_limit_reached");
        return std::nullopt;
      }
      prompt = platform::kAddTrustedDevicePrompt;
      break;
    case ConsentFor::approve_device:
      prompt = platform::kApproveTrustedDevicePrompt;
      break;
    case ConsentFor::deactivate_device:
      prompt = platform::kDeactivateTrustedDevicePrompt;
      break;
    case ConsentFor::connect_this_device:
      if (bridge_.busy() || !pending_target_link_) return std::nullopt;
      prompt = platform::kConnectThisDevicePrompt;
      break;
  }
  // The serial is raised before use, so the first ticket carries 1 and a default ticket's 0
  // matches no question. All counters are recorded; `consent_current` picks those that matter for
  // the operation.
  asked_ = ConsentTicket{operation, prompt, ++consent_serial_, attempt_, step_, join_attempt_};
  return asked_;
}

bool LinkingState::consent_current(const ConsentTicket& ticket) const {
  if (!asked_ || asked_->serial != ticket.serial) return false;
  switch (ticket.operation) {
    case ConsentFor::add_device:
    case ConsentFor::approve_device:
      return ticket.attempt == attempt_ && ticket.step == step_;
    // A deactivation depends on neither the link nor the join, so the serial alone decides. Its
    // question therefore blocks others until it is answered.
    case ConsentFor::deactivate_device:
      return true;
    case ConsentFor::connect_this_device:
      return ticket.join_attempt == join_attempt_;
  }
  return false;
}

// A current answer clears the question, so the same ticket cannot start a second operation. A
// stale answer leaves `asked_` alone, since it may already hold a newer question.
bool LinkingState::take_answer(const ConsentTicket& ticket) {
  const bool current = consent_current(ticket);
  if (current) asked_.reset();
  return current;
}

void LinkingState::clear_issuer_records() {
  issued_link_.reset();
  issuer_handshake_.reset();
  approval_retry_.reset();
}

// Issuer.

std::optional<DeviceLinkCreationOrder> LinkingState::begin_device_link(
    const ConsentTicket& ticket, const platform::ConsentResult& consent, std::string name,
    std::string platform) {
  if (!take_answer(ticket)) return std::nullopt;
  if (!consent) {
    set_link_state_locally("presence_unavailable");
    set(LinkText::status, consent.error());
    return std::nullopt;
  }
  auto input = account_input();
  if (!input || !bridge_.pickle_key()) {
    set_link_state_locally("unavailable");
    return std::nullopt;
  }
  // Raised only after every refusal above, so a refused start leaves the running attempt valid.
  // Going from 3 to 4 makes progress and results that carry 3 drop out.
  ++attempt_;
  set_link_state_locally("creating");
  set(LinkText::device_link_code, "");
  set(LinkText::device_link_sas, "");
  return DeviceLinkCreationOrder{
      DeviceLinkInput{std::move(input->store), std::move(input->access_token), std::move(name),
                      std::move(platform), input->device_id, *bridge_.pickle_key()},
      CreationTicket{attempt_}};
}

// Comes between the order and its final result, under the same attempt: it stores the link that
// the later approval, polls and cancellation refer to.
void LinkingState::apply_device_link_progress(const CreationTicket& ticket,
                                              IssuedDeviceLink link) {
  if (ticket.attempt != attempt_) return;
  // A new link: the handshake and the retry state of an earlier one no longer apply.
  issuer_handshake_.reset();
  approval_retry_.reset();
  set(LinkText::device_link_code, link.code.view());
  // Moved only after the line above has read the code from it.
  issued_link_ = std::move(link);
  set_link_state_locally("pending");
}

// An empty `outcome` means a fault ended the task, while an outcome holding an error is an
// ordinary failure; both take the failure branch.
void LinkingState::apply_begin_device_link_result(const CreationTicket& ticket,
                                                  std::optional<DeviceLinkCreation> outcome) {
  if (ticket.attempt != attempt_) return;
  if (!outcome || !*outcome) {
    // A handshake that the new device left fails on the closed relay; the poll has already
    // shown why.
    if (bridge_.text(LinkText::device_link_state) == "cancelled") return;
    // The failure is told apart by its text: "Device Limit exceeded" gives "device_limit_reached",
    // whereas the internal fault text has no "limit" in it and gives "error".
    set_link_state_locally(contains_ignoring_ascii_case(failure_text(outcome), "limit")
                               ? "device_limit_reached"
                               : "error");
    return;
  }
  set(LinkText::device_link_sas, (*outcome)->handshake.sas_text);
  // The words are read above before this move. The handshake is in place before the state turns to
  // "sas_pending", because an approval needs it.
  issuer_handshake_ = std::move((*outcome)->handshake);
  approval_retry_.reset();
  set_link_state_locally("sas_pending");
}

std::optional<LinkApprovalOrder> LinkingState::approve_device_link(
    const ConsentTicket& ticket, const platform::ConsentResult& consent) {
  if (!take_answer(ticket)) return std::nullopt;
  // Unlike in `begin_device_link`, a refusal leaves the link state, the step and the records
  // untouched, so the user can be asked again for the same words.
  if (!consent) {
    set(LinkText::status, consent.error());
    return std::nullopt;
  }
  auto input = account_input();
  if (!input || !bridge_.pickle_key() || !issued_link_ || !issuer_handshake_) {
    set_link_state_locally("unavailable");
    return std::nullopt;
  }
  LinkApprovalOrder order{
      LinkApprovalInput{std::move(input->store), std::move(input->access_token), *issued_link_,
                        *bridge_.pickle_key(), input->device_id},
      std::move(*issuer_handshake_), std::move(approval_retry_),
      IssuedLinkTicket{issued_link_->link_id, attempt_}};
  // A moved-from optional still counts as filled. Without these resets, a second approval would
  // pass the check above with an emptied handshake.
  issuer_handshake_.reset();
  approval_retry_.reset();
  set_link_state_locally("approving");
  return order;
}

void LinkingState::apply_approve_device_link_result(const IssuedLinkTicket& ticket,
                                                    std::optional<LinkApprovalOutcome> outcome) {
  // A late failure's records go with the outcome, wiped.
  if (ticket.attempt != attempt_ || !names_issued_link(ticket.link_id)) return;
  if (outcome && *outcome) {
    // The handshake was moved into the order and is not put back: after a successful approval
    // nothing is left to retry.
    approval_retry_.reset();
    set_link_state_locally("key_setup");
    set(LinkText::device_link_sas, "");
    return;
  }
  std::string text(kLinkingTaskFault);
  if (outcome) {
    LinkApprovalFailure& failure = outcome->error();
    // The worker's records return to the fields, so another approval can continue with them. After
    // a fault there is nothing to put back, and a further approval ends in "unavailable".
    issuer_handshake_ = std::move(failure.handshake);
    approval_retry_ = std::move(failure.retry);
    text = std::move(failure.text);
  }
  // The new device left before its claim: the link has ended, as a status poll shows it.
  if (text == kLinkCancelledBeforeApproval) {
    set_link_state_locally("cancelled");
    return;
  }
  set_link_state_locally("error");
  set(LinkText::status, text);
}

std::optional<DeviceLinkCancellationOrder> LinkingState::cancel_device_link() {
  auto input = account_input();
  if (!input || !issued_link_) return std::nullopt;
  // The step moves but the attempt does not: polls already under way are dropped, while the result
  // of a running approval still counts until the cancellation succeeds.
  set_link_state_locally("cancelling");
  return DeviceLinkCancellationOrder{std::move(*input),
                                     IssuedLinkTicket{issued_link_->link_id, attempt_}};
}

void LinkingState::apply_cancel_device_link_result(const IssuedLinkTicket& ticket,
                                                   std::optional<DeviceLinkCancellation> outcome) {
  if (ticket.attempt != attempt_ || !names_issued_link(ticket.link_id)) return;
  // The link may still exist on the server, so its record and the attempt are kept and the
  // cancellation can be tried again.
  if (!outcome || !*outcome) {
    set_link_state_locally("status_unknown");
    return;
  }
  // Makes late results of the cancelled link's creation or approval fail their attempt check, so
  // they cannot refill the records cleared next.
  ++attempt_;
  clear_issuer_records();
  set(LinkText::device_link_code, "");
  set(LinkText::device_link_sas, "");
  set_link_state_locally("cancelled");
}

std::optional<DeviceLinkStatusOrder> LinkingState::refresh_device_link() {
  auto input = account_input();
  if (!input || !issued_link_) return std::nullopt;
  return DeviceLinkStatusOrder{std::move(*input), StatusTicket{issued_link_->link_id, step_}};
}

LinkActions LinkingState::apply_refresh_device_link_result(
    const StatusTicket& ticket, std::optional<DeviceLinkStatus> outcome) {
  // If a poll starts at step 7 and an approval moves the step to 8, the poll's answer is dropped
  // and "approving" stays shown.
  if (ticket.step != step_ || !names_issued_link(ticket.link_id)) return {};
  // Here and below the state is written with plain `set`. A poll is no local event, so other polls
  // and an open consent question stay valid.
  if (!outcome || !*outcome) {
    set(LinkText::device_link_state, "status_unknown");
    return {};
  }
  const wire::LinkState state = (*outcome)->state;
  // While the words are compared only the link's end is news: the server's "pending" or
  // "claimed" would hide the words that the approval still needs.
  const bool ended = state == wire::LinkState::cancelled || state == wire::LinkState::expired ||
                     state == wire::LinkState::consumed;
  if (bridge_.text(LinkText::device_link_state) == "sas_pending" && !ended) return {};
  set(LinkText::device_link_state, wire::enum_text(state));
  if (state != wire::LinkState::consumed) return {};
  // The link is used up, so polls and cancellations have nothing more to ask about. The caller
  // reloads the list through the returned action.
  issued_link_.reset();
  set(LinkText::device_link_code, "");
  return {LinkAction::reload_device_list};
}

// Target.

std::optional<TargetLinkJoinOrder> LinkingState::connect_existing_account(
    std::string_view manual_code, std::string_view display_name) {
  if (bridge_.busy() || bridge_.flag(LinkFlag::activated)) return std::nullopt;
  // A view into the caller's text, copied into the order at the end. A name of 81 letters is cut
  // to 80 below, so the sizes differ and it is refused.
  const std::string_view name = trim_unicode_whitespace(display_name);
  // The stored name also has a byte bound, which 49 or more Cyrillic letters pass over.
  if (name.empty() || first_code_points(name, kDeviceNameMaxChars).size() != name.size() ||
      !store::check_display_name(name)) {
    set(LinkText::status, kNameInvalid);
    return std::nullopt;
  }
  auto code = multi_device::parse_manual_link_code(trim_unicode_whitespace(manual_code));
  if (!code) {
    set(LinkText::status, kCodeInvalid);
    return std::nullopt;
  }
  if (code->origin != bridge_.server_origin()) {
    set(LinkText::status, kCodeOfOtherServer);
    return std::nullopt;
  }
  if (!bridge_.store()) {
    set(LinkText::status, kStoreUnavailable);
    return std::nullopt;
  }
  // Reached only with valid input, so a typing mistake neither stops a watch nor makes an earlier
  // ticket stale.
  ++join_attempt_;
  stop_watch();
  joining_ = true;
  // Copied before the order takes `code` by move; a cancel during the handshake needs it to name
  // the link.
  joining_code_ = *code;
  bridge_.hold_busy();
  set(LinkText::target_link_state, "handshake");
  set(LinkText::target_link_sas, "");
  return TargetLinkJoinOrder{TargetLinkInput{*bridge_.store(), std::move(*code), std::string(name)},
                             JoinTicket{join_attempt_}};
}

std::optional<TargetLinkWatchOrder> LinkingState::apply_connect_existing_account_result(
    const JoinTicket& ticket, std::optional<TargetLinkJoin> outcome) {
  // A cancelled join has already given back its hold.
  if (ticket.attempt != join_attempt_) return std::nullopt;
  // Runs before the outcome is examined, so success and failure both give back the hold on `busy`.
  end_join();
  joining_code_.reset();
  if (!outcome || !*outcome) {
    set(LinkText::target_link_state, "error");
    set(LinkText::status, failure_text(outcome));
    return std::nullopt;
  }
  set(LinkText::target_link_sas, (*outcome)->handshake.sas_text);
  // Built before the record is moved away. The unsigned expiry is capped before the cast: 2^63
  // would otherwise become negative and now becomes 2^63 - 1.
  TargetLinkWatchInput watched{
      (*outcome)->code,
      static_cast<std::int64_t>(std::min<std::uint64_t>(
          (*outcome)->handshake.transcript.expires_at_ms, std::numeric_limits<std::int64_t>::max())),
      {}};
  pending_target_link_ = std::move(**outcome);
  set(LinkText::target_link_state, "sas_ready");
  set(LinkText::status, kCompareWords);
  // Each watch gets a fresh source, since a stop request cannot be withdrawn. The watch shares the
  // join's ticket, so a cancel or a new connect also outdates its end.
  watch_.emplace();
  watched.stop = watch_->get_token();
  return TargetLinkWatchOrder{std::move(watched), ticket};
}

void LinkingState::apply_target_link_watch_result(const JoinTicket& ticket, TargetLinkEnd end) {
  // "stopped" only confirms this side's own request. During a completion the link belongs to that
  // task, whose result decides what is shown.
  if (end == TargetLinkEnd::stopped || ticket.attempt != join_attempt_ || !pending_target_link_ ||
      completing_) {
    return;
  }
  // Also outdates an open question about connecting this device, because the words it was asked
  // for are gone.
  ++join_attempt_;
  stop_watch();
  pending_target_link_.reset();
  set(LinkText::target_link_sas, "");
  if (end == TargetLinkEnd::cancelled) {
    set(LinkText::target_link_state, "cancelled");
    set(LinkText::status, kLinkCancelledByIssuer);
  } else {
    set(LinkText::target_link_state, "error");
    set(LinkText::status, kLinkCodeExpired);
  }
}

std::optional<TargetLinkCompletionOrder> LinkingState::confirm_existing_account_sas(
    const ConsentTicket& ticket, const platform::ConsentResult& consent) {
  // `take_answer` comes first, so the question is used up even when `busy` or a missing record
  // then refuses the start.
  if (!take_answer(ticket) || bridge_.busy() || !pending_target_link_) return std::nullopt;
  // A refusal keeps the handshake state and the words, so the user can confirm again.
  if (!consent) {
    set(LinkText::target_link_state, "presence_unavailable");
    set(LinkText::status, consent.error());
    return std::nullopt;
  }
  PendingTargetLink link = std::move(*pending_target_link_);
  // Needed because moving the value out leaves the optional filled; otherwise the record would
  // still seem ready to confirm.
  pending_target_link_.reset();
  stop_watch();
  if (!bridge_.store()) return std::nullopt;  // the record goes, wiped
  // From here a cancel is refused, which is why the completion needs no ticket. Its apply method
  // clears this flag and releases the hold.
  completing_ = true;
  bridge_.hold_busy();
  set(LinkText::target_link_state, "claiming");
  return TargetLinkCompletionOrder{*bridge_.store(), std::move(link)};
}

std::optional<TargetLinkCancelOrder> LinkingState::cancel_existing_account_link() {
  if (completing_) return std::nullopt;
  std::optional<TargetLinkCancelOrder> order;
  // The code is copied out before the fields are cleared below. With neither a record nor a join
  // there is no order, yet the properties still return to "idle".
  if (pending_target_link_) order = TargetLinkCancelOrder{pending_target_link_->code};
  else if (joining_code_) order = TargetLinkCancelOrder{*joining_code_};
  ++join_attempt_;
  end_join();
  stop_watch();
  joining_code_.reset();
  pending_target_link_.reset();
  set(LinkText::target_link_state, "idle");
  set(LinkText::target_link_sas, "");
  return order;
}

LinkActions LinkingState::apply_confirm_existing_account_sas_result(
    std::optional<TargetLinkCompletion> outcome) {
  // Pairs with the hold taken in `confirm_existing_account_sas` and comes before the outcome
  // check, so a failed completion does not leave the bridge busy.
  bridge_.release_busy();
  completing_ = false;
  if (!outcome || !*outcome) {
    set(LinkText::target_link_state, "error");
    set(LinkText::status, failure_text(outcome));
    return {};
  }
  LinkedDeviceOutcome& linked = **outcome;
  // The token and key are set before the properties signal, so whatever reacts to `activated`
  // already finds them.
  bridge_.set_access_token(std::move(linked.session.access_token));
  bridge_.set_pickle_key(linked.pickle_key);
  set(LinkText::device_id, linked.account.device_id.to_string());
  set(LinkText::display_name, linked.account.display_name);
  set(LinkFlag::e2ee_ready, true);
  set(LinkFlag::activated, true);
  set(LinkFlag::online, true);
  set(LinkText::target_link_state, "consumed");
  set(LinkText::target_link_sas, "");
  set(LinkText::status, kDeviceLinked);
  return {LinkAction::reload_selected_conversation, LinkAction::start_sync};
}

// The account's devices.

std::optional<DeviceListOrder> LinkingState::refresh_account_devices() {
  // Allows one load at a time; an apply method replaces "loading" on success and on failure, which
  // opens the way for the next.
  if (bridge_.text(LinkText::device_trust_state) == "loading") return std::nullopt;
  auto input = account_input();
  if (!input) {
    set(LinkText::device_trust_state, "unavailable");
    return std::nullopt;
  }
  set(LinkText::device_trust_state, "loading");
  return DeviceListOrder{std::move(*input)};
}

void LinkingState::show_verified_devices(std::vector<wire::AccountDevice> rows) {
  devices_ = std::move(rows);
  // Capped before narrowing, because the property is a signed 32-bit number and a larger size
  // would not fit.
  const auto count = static_cast<std::int32_t>(
      std::min<std::size_t>(devices_.size(), std::numeric_limits<std::int32_t>::max()));
  if (bridge_.account_device_count() != count) bridge_.set_account_device_count(count);
  set(LinkText::device_trust_state, "verified");
  // A device deactivated since makes room again: the limit no longer holds.
  if (bridge_.text(LinkText::device_link_state) == "device_limit_reached" && bridge_.store() &&
      account_has_room(*bridge_.store()).value_or(false)) {
    // Counts as a local step. An unknown room keeps the limit shown, the reverse of `ask_consent`,
    // where unknown lets the user go on.
    set_link_state_locally("idle");
  }
}

void LinkingState::apply_refresh_account_devices_result(std::optional<DeviceListLoad> outcome) {
  // The earlier rows and their count stay; only the trust state tells that they could not be
  // confirmed.
  if (!outcome || !*outcome) {
    set(LinkText::device_trust_state, trust_state_of_failure(failure_text(outcome)));
    return;
  }
  show_verified_devices(std::move(**outcome));
}

std::optional<DeviceRevocationOrder> LinkingState::deactivate_account_device(
    const ConsentTicket& ticket, const platform::ConsentResult& consent,
    std::string_view device_id) {
  if (!take_answer(ticket)) return std::nullopt;
  if (!consent) {
    set(LinkText::status, consent.error());
    return std::nullopt;
  }
  auto input = account_input();
  // The text comes from the caller, so it is parsed before any worker starts; a malformed id ends
  // in "unavailable".
  auto target = Uuid::parse(device_id);
  if (!input || !bridge_.pickle_key() || !target) {
    set(LinkText::device_trust_state, "unavailable");
    return std::nullopt;
  }
  set(LinkText::device_trust_state, "deactivating");
  return DeviceRevocationOrder{DeviceRevocationInput{std::move(input->store),
                                                     std::move(input->access_token),
                                                     *bridge_.pickle_key(), input->device_id,
                                                     *target}};
}

void LinkingState::apply_deactivate_account_device_result(std::optional<DeviceListLoad> outcome) {
  // A failed deactivation also keeps the old rows, but shows its text in the status instead of
  // sorting it into a trust state.
  if (!outcome || !*outcome) {
    set(LinkText::device_trust_state, "error");
    set(LinkText::status, failure_text(outcome));
    return;
  }
  show_verified_devices(std::move(**outcome));
}

}  // namespace zb::linking
