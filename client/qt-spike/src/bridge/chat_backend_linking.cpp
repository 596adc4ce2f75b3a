// ChatBackend's device linking on both devices: creating, approving, cancelling and following a
// link on a trusted device, and joining the account with its code on a new one. The linking
// state decides every check and every change; this file asks the user's consent where an
// operation needs it, without waiting for the answer, runs the workers the state orders and
// carries out the actions its results ask for.

#include <QtCore/QPointer>
#include <string>
#include <utility>

#include "backend/linking/link_approval_worker.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/backend_linking.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/linking_workers.hpp"
#include "zb/net/log.hpp"
#include "zb/net/thread_start.hpp"

namespace zb::bridge {

// Each operation follows one path: the linking state is asked for an order, a worker runs the
// order's task, and the result is applied to the state through a callback that receives the
// ChatBackend. No order means the state refused, and then nothing starts. Adding, approving,
// connecting and deactivating a device first pass through ask_consent. Where an order carries a
// ticket, it is copied before the order's input is moved away and returns with the result, which
// ties the result to its operation. The services dereference the credential store, so it must be
// set, and the shared pointer travels with them to keep it alive on the worker's thread.
HeldLinkingServices linking_services_of(const ChatBackend& object) {
  const BackendEnvironment& environment = backend_environment();
  std::shared_ptr<net::CredentialStore> credentials = object.backend_state().credentials;
  linking::LinkingServices services{environment.server_origin, *environment.wall_clock,
                                    steady_sleep, *environment.random, *credentials};
  return {std::move(credentials), std::move(services)};
}

linking::LinkingState& linking_of(ChatBackend& object) {
  return object.backend_state().linking->state;
}

namespace {

// Runs the actions in the order the state listed them; an empty list does nothing. The switch has
// no default, so a new action needs its own case here.
void perform_link_actions(ChatBackend& object, const linking::LinkActions& actions) {
  for (const linking::LinkAction action : actions) {
    switch (action) {
      case linking::LinkAction::reload_device_list: object.refresh_account_devices(); break;
      case linking::LinkAction::reload_selected_conversation:
        object.reload_selected_conversation();
        break;
      case linking::LinkAction::start_sync: object.start_sync(); break;
    }
  }
}

// Asks the user's consent for `operation` and returns at once. The gate answers on the
// interface thread; `next` then runs with the ticket and the answer, unless the object is gone.
template <class Next>
void ask_consent(ChatBackend& object, linking::ConsentFor operation, Next next) {
  auto ticket = linking_of(object).ask_consent(operation);
  // The state may decline to ask, and then no prompt appears and `next` never runs.
  if (!ticket) return;
  object.backend_state().linking->gate.require_windows_hello(
      ticket->prompt, [alive = QPointer<ChatBackend>(&object), ticket = *ticket,
                       next = std::move(next)](platform::ConsentResult consent) mutable {
        // The object can be destroyed while the prompt is open, so the pointer is tested before
        // anything else touches it.
        if (alive.isNull()) return;
        // The answer arrives after the entry point that asked has returned and left its guard, so
        // it runs under a guard of its own.
        run_guarded(ZB_BACKEND_ENTRY("consent_answer"),
                    [&] { next(*alive, ticket, consent); });
      });
}

// This worker reports twice: the progress callback delivers the issued link while the task is
// still running, and the final callback delivers the task's outcome. Both carry the same ticket.
void start_device_link_creation(ChatBackend& object, linking::DeviceLinkCreationOrder order) {
  const linking::CreationTicket ticket = order.ticket;
  // The progress has a handle of its own: the result's handle outlives the progress post.
  linking::DeviceLinkProgress progress = [handle = object.qt_thread(),
                                          ticket](linking::IssuedDeviceLink link) {
    // The progress callback returns true only if the post was queued, which tells the task whether
    // the link could be handed to the interface.
    return queue_result(handle, [ticket, owned = std::make_unique<linking::IssuedDeviceLink>(
                                             std::move(link))](ChatBackend& shown) mutable {
             // The link is moved out of its holder, so this closure is good for a single run.
             linking_of(shown).apply_device_link_progress(ticket, std::move(*owned));
           }) == QueueResult::queued;
  };
  start_linking_worker<linking::DeviceLinkCreation>(
      object,
      [task = backend_environment().tasks.create_device_link, input = std::move(order.input),
       progress = std::move(progress)](const linking::LinkingServices& services) mutable {
        // Input and progress are moved into the task, so the closure can start it only once.
        return task(std::move(input), services, std::move(progress));
      },
      [ticket](ChatBackend& shown, auto outcome) {
        linking_of(shown).apply_begin_device_link_result(ticket, std::move(outcome));
      });
}

// The thread captures what it needs by value and never touches `object`; its only way back is the
// handle. The order's input, handshake and retry records are moved to the worker, and its outcome
// returns to the state under the approval's ticket.
void start_link_approval(ChatBackend& object, linking::LinkApprovalOrder approval) {
  const BackendEnvironment& environment = backend_environment();
  // Not run_worker_task: the shell hands both records back when the run time cannot start.
  net::start_detached_thread(
      [handle = object.qt_thread(), held = linking_services_of(object),
       approval = std::move(approval), approve = environment.tasks.run_link_approval,
       new_runtime = environment.new_runtime]() mutable {
        // `held` belongs to the thread's closure, so the credential store behind the services
        // outlives this call.
        auto outcome = linking::run_link_approval_worker(
            std::move(approval.input), std::move(approval.handshake), std::move(approval.retry),
            held.services, new_runtime, approve);
        queue_result(handle, [ticket = approval.ticket,
                              owned = std::make_unique<decltype(outcome)>(std::move(outcome))](
                                 ChatBackend& shown) mutable {
          linking_of(shown).apply_approve_device_link_result(ticket, std::move(*owned));
        });
        // Given up only after the result is queued, since the handle is what the result is queued
        // through.
        handle.reset();
      });
}

// Runs after the user's consent to connect this device. Its result is applied without a ticket,
// and the state may answer it with actions, which are carried out at once on the same object.
void start_link_completion(ChatBackend& object, linking::TargetLinkCompletionOrder completion) {
  start_linking_worker<linking::TargetLinkCompletion>(
      object,
      [task = backend_environment().tasks.complete_link_as_target,
       completion = std::move(completion)](const linking::LinkingServices& services) mutable {
        return task(std::move(completion.store), std::move(completion.link), services);
      },
      [](ChatBackend& shown, auto outcome) {
        perform_link_actions(
            shown, linking_of(shown).apply_confirm_existing_account_sas_result(std::move(outcome)));
      });
}

// The watch ends by itself once its stop is requested; only a link's end is applied.
void start_link_watch(ChatBackend& object, linking::TargetLinkWatchOrder order) {
  const linking::JoinTicket ticket = order.ticket;
  start_linking_worker<linking::TargetLinkWatch>(
      object,
      [task = backend_environment().tasks.watch_target_link,
       input = std::move(order.input)](const linking::LinkingServices& services) mutable {
        return task(std::move(input), services);
      },
      [ticket](ChatBackend& shown, auto outcome) {
        // An absent outcome leaves the state untouched. Other handlers here pass the whole outcome
        // on and let the state judge it.
        if (outcome) linking_of(shown).apply_target_link_watch_result(ticket, outcome->end);
      });
}

// Nothing on this device waits for the server's answer: the user has already gone back.
void start_target_link_cancel(ChatBackend& object, linking::TargetLinkCancelOrder order) {
  start_linking_worker<linking::DeviceLinkCancellation>(
      object,
      [task = backend_environment().tasks.cancel_link_as_target,
       code = std::move(order.code)](const linking::LinkingServices&) mutable {
        // Cancelling needs only the link's code, so the services are ignored.
        return task(std::move(code));
      },
      [](ChatBackend&, auto outcome) {
        // Two levels are tested: the outer one says whether the worker produced an outcome at all,
        // the inner one whether the cancellation succeeded. Only an error from the cancellation
        // itself is logged; the interface is not told.
        if (outcome && !*outcome) net::log_line("link cancel: " + outcome->error());
      });
}

// Uses the same result type as refresh_account_devices, a loaded device list, but applies it
// through the state's own method for deactivation.
void start_device_revocation(ChatBackend& object, linking::DeviceRevocationOrder order) {
  start_linking_worker<linking::DeviceListLoad>(
      object,
      [task = backend_environment().tasks.revoke_account_device,
       input = std::move(order.input)](const linking::LinkingServices& services) mutable {
        return task(std::move(input), services);
      },
      [](ChatBackend& shown, auto outcome) {
        linking_of(shown).apply_deactivate_account_device_result(std::move(outcome));
      });
}

}  // namespace

}  // namespace zb::bridge

void ChatBackend::begin_device_link(const QString& name, const QString& platform) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("begin_device_link"), [&] {
    // The names are converted to owned strings before asking, because the answer comes after this
    // call has returned and its QString references may be gone. The callback moves them on, so it
    // can serve one answer only.
    ask_consent(*this, zb::linking::ConsentFor::add_device,
                [name = to_backend_text(name), platform = to_backend_text(platform)](
                    ChatBackend& shown, const zb::linking::ConsentTicket& ticket,
                    const zb::platform::ConsentResult& consent) mutable {
                  // The state receives the ticket together with the answer and decides on both; a
                  // refusal simply yields no order.
                  auto order = linking_of(shown).begin_device_link(ticket, consent,
                                                                   std::move(name),
                                                                   std::move(platform));
                  if (order) start_device_link_creation(shown, std::move(*order));
                });
  });
}

// Starts one status request per call; it does not repeat by itself.
void ChatBackend::refresh_device_link() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("refresh_device_link"), [&] {
    auto order = linking_of(*this).refresh_device_link();
    if (!order) return;
    const zb::linking::StatusTicket ticket = order->ticket;
    start_linking_worker<zb::linking::DeviceLinkStatus>(
        *this,
        [task = backend_environment().tasks.poll_device_link_status,
         input = std::move(order->input),
         link = ticket.link_id](const zb::linking::LinkingServices& services) mutable {
          // The link id comes from the ticket, so the request and the result applied below concern
          // the same link.
          return task(std::move(input), link, services);
        },
        [ticket](ChatBackend& shown, auto outcome) {
          // The new status can call for further work, such as reloading the device list, which the
          // state returns as actions.
          perform_link_actions(
              shown, linking_of(shown).apply_refresh_device_link_result(ticket, std::move(outcome)));
        });
  });
}

void ChatBackend::cancel_device_link() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("cancel_device_link"), [&] {
    // The state is asked first; without an order there is nothing to delete on the server and no
    // worker starts.
    auto order = linking_of(*this).cancel_device_link();
    if (!order) return;
    const zb::linking::IssuedLinkTicket ticket = order->ticket;
    start_linking_worker<zb::linking::DeviceLinkCancellation>(
        *this,
        [task = backend_environment().tasks.delete_device_link, input = std::move(order->input),
         link = ticket.link_id](const zb::linking::LinkingServices& services) mutable {
          return task(std::move(input), link, services);
        },
        [ticket](ChatBackend& shown, auto outcome) {
          linking_of(shown).apply_cancel_device_link_result(ticket, std::move(outcome));
        });
  });
}

// The order is requested only inside the consent callback, so the state judges the link as it
// stands when the answer arrives, not as it stood when the user pressed the button.
void ChatBackend::approve_device_link() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("approve_device_link"), [&] {
    ask_consent(*this, zb::linking::ConsentFor::approve_device,
                [](ChatBackend& shown, const zb::linking::ConsentTicket& ticket,
                   const zb::platform::ConsentResult& consent) {
                  auto order = linking_of(shown).approve_device_link(ticket, consent);
                  if (order) start_link_approval(shown, std::move(*order));
                });
  });
}

// Joining has two stages on the new device: the first worker joins with the code, and its applied
// result may order a second worker that watches the link.
void ChatBackend::connect_existing_account(const QString& manual_code,
                                           const QString& display_name) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("connect_existing_account"), [&] {
    auto order = linking_of(*this).connect_existing_account(to_backend_text(manual_code),
                                                            to_backend_text(display_name));
    if (!order) return;
    const zb::linking::JoinTicket ticket = order->ticket;
    start_linking_worker<zb::linking::TargetLinkJoin>(
        *this,
        [task = backend_environment().tasks.join_link_as_target,
         input = std::move(order->input)](const zb::linking::LinkingServices& services) mutable {
          return task(std::move(input), services);
        },
        [ticket](ChatBackend& shown, auto outcome) {
          auto watch =
              linking_of(shown).apply_connect_existing_account_result(ticket, std::move(outcome));
          // The watch starts only if the state returned an order for it; a join it did not accept
          // ends here.
          if (watch) start_link_watch(shown, std::move(*watch));
        });
  });
}

void ChatBackend::confirm_existing_account_sas() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("confirm_existing_account_sas"), [&] {
    ask_consent(*this, zb::linking::ConsentFor::connect_this_device,
                [](ChatBackend& shown, const zb::linking::ConsentTicket& ticket,
                   const zb::platform::ConsentResult& consent) {
                  // Only a confirmed order moves the stored link material to the completion
                  // worker, so nothing is completed without the state's agreement.
                  auto order = linking_of(shown).confirm_existing_account_sas(ticket, consent);
                  if (order) start_link_completion(shown, std::move(*order));
                });
  });
}

void ChatBackend::cancel_existing_account_link() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("cancel_existing_account_link"), [&] {
    // The state leaves the join first and the server is told afterwards, and only when the state
    // returns an order for it.
    auto order = linking_of(*this).cancel_existing_account_link();
    if (order) start_target_link_cancel(*this, std::move(*order));
  });
}

// Called from outside and also by perform_link_actions after a link changes. The result has no
// ticket, so the state applies it without being told which request it answers.
void ChatBackend::refresh_account_devices() {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("refresh_account_devices"), [&] {
    auto order = linking_of(*this).refresh_account_devices();
    if (!order) return;
    start_linking_worker<zb::linking::DeviceListLoad>(
        *this,
        [task = backend_environment().tasks.load_device_list,
         input = std::move(order->input)](const zb::linking::LinkingServices& services) mutable {
          return task(std::move(input), services);
        },
        [](ChatBackend& shown, auto outcome) {
          linking_of(shown).apply_refresh_account_devices_result(std::move(outcome));
        });
  });
}

void ChatBackend::deactivate_account_device(const QString& device_id) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("deactivate_account_device"), [&] {
    // The device id is copied into the callback, since the caller's string need not survive until
    // the user answers.
    ask_consent(*this, zb::linking::ConsentFor::deactivate_device,
                [target = to_backend_text(device_id)](
                    ChatBackend& shown, const zb::linking::ConsentTicket& ticket,
                    const zb::platform::ConsentResult& consent) {
                  auto order =
                      linking_of(shown).deactivate_account_device(ticket, consent, target);
                  if (order) start_device_revocation(shown, std::move(*order));
                });
  });
}
