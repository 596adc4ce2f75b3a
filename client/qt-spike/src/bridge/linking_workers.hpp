#pragma once

// The workers of the linking invokables: each task runs with the linking services of the
// backend, which stay with the task's frame (and with them the backend's credential store)
// until the task ends, and its outcome (none when a fault ended the task) is applied on the
// interface thread with the object.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "backend/linking/linking_services.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/worker.hpp"
#include "zb/net/credential_store.hpp"

namespace zb::bridge {

// The services of the installed environment over `credentials`, which the holder keeps alive.
struct HeldLinkingServices {
  std::shared_ptr<net::CredentialStore> credentials;
  linking::LinkingServices services;
};

HeldLinkingServices linking_services_of(const ChatBackend& object);

// Runs `run(const LinkingServices&)` with `held` in the coroutine's own frame.
template <class Outcome, class Run>
boost::asio::awaitable<Outcome> run_with_services(HeldLinkingServices held, Run run) {
  co_return co_await run(held.services);
}

// Starts the worker of `run`; `apply(ChatBackend&, std::optional<Outcome>)` receives the
// outcome, or none after a fault.
template <class Outcome, class Run, class Apply>
void start_linking_worker(ChatBackend& object, Run run, Apply apply) {
  start_worker(object.qt_thread(), run_with_services<Outcome>(linking_services_of(object),
                                                              std::move(run)),
               [apply](ChatBackend& shown, Outcome outcome) mutable {
                 apply(shown, std::optional<Outcome>(std::move(outcome)));
               },
               [apply](ChatBackend& shown) mutable { apply(shown, std::optional<Outcome>()); });
}

// The linking state of `object`.
linking::LinkingState& linking_of(ChatBackend& object);

}  // namespace zb::bridge
