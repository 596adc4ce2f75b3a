#pragma once

// What the interface thread's linking state hands the bridge for one worker: the task's inputs
// by value (pending records moved out of their fields) and the ticket that its result must bring
// back, so that a result which no longer belongs to what the fields hold can be told apart.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/device_revocation.hpp"
#include "backend/linking/link_approval.hpp"
#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "backend/linking/target_link_completion.hpp"
#include "backend/linking/target_link_join.hpp"
#include "backend/linking/target_link_watch.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::linking {

// A creation, its progress and its result: the issuer's attempt that began it.
struct CreationTicket {
  std::uint64_t attempt = 0;
};

// An approval or a cancellation: the link it works on and the issuer's attempt.
struct IssuedLinkTicket {
  Uuid link_id;
  std::uint64_t attempt = 0;
};

// A status poll: the link it asks about and the issuer's local step when it started.
struct StatusTicket {
  Uuid link_id;
  std::uint64_t step = 0;
};

// A join: the target's attempt that started it.
struct JoinTicket {
  std::uint64_t attempt = 0;
};

struct DeviceLinkCreationOrder {
  DeviceLinkInput input;
  CreationTicket ticket;

  // `services` must outlive the task; `progress` posts to apply_device_link_progress.
  boost::asio::awaitable<DeviceLinkCreation> task(const LinkingServices& services,
                                                  DeviceLinkProgress progress) && {
    return create_device_link(std::move(input), services, std::move(progress));
  }
};

// Run through run_link_approval_worker, which hands both records back when its run time cannot
// start.
struct LinkApprovalOrder {
  LinkApprovalInput input;
  IssuerHandshake handshake;
  std::optional<LinkApprovalRetry> retry;
  IssuedLinkTicket ticket;
};

struct DeviceLinkStatusOrder {
  AccountDeviceInput input;
  StatusTicket ticket;

  boost::asio::awaitable<DeviceLinkStatus> task(LinkingServices services) && {
    return poll_device_link_status(std::move(input), ticket.link_id, std::move(services));
  }
};

struct DeviceLinkCancellationOrder {
  AccountDeviceInput input;
  IssuedLinkTicket ticket;

  boost::asio::awaitable<DeviceLinkCancellation> task(LinkingServices services) && {
    return delete_device_link(std::move(input), ticket.link_id, std::move(services));
  }
};

struct TargetLinkJoinOrder {
  TargetLinkInput input;
  JoinTicket ticket;

  // `services` must outlive the task.
  boost::asio::awaitable<TargetLinkJoin> task(const LinkingServices& services) && {
    return join_link_as_target(std::move(input), services);
  }
};

// A completion is always applied: it reports what the task stored.
struct TargetLinkCompletionOrder {
  store::LocalStore store;
  PendingTargetLink link;

  // `services` must outlive the task.
  boost::asio::awaitable<TargetLinkCompletion> task(const LinkingServices& services) && {
    return complete_link_as_target(std::move(store), std::move(link), services);
  }
};

// The watch of the words a join gave; its end is applied only while they are still shown.
struct TargetLinkWatchOrder {
  TargetLinkWatchInput input;
  JoinTicket ticket;

  // `services` must outlive the task.
  boost::asio::awaitable<TargetLinkWatch> task(const LinkingServices& services) && {
    return watch_target_link(std::move(input), services);
  }
};

// The new device's cancel of its link on the server; nothing waits for its result.
struct TargetLinkCancelOrder {
  multi_device::ManualLinkCode code;

  boost::asio::awaitable<DeviceLinkCancellation> task() && {
    return cancel_link_as_target(std::move(code));
  }
};

struct DeviceListOrder {
  AccountDeviceInput input;

  boost::asio::awaitable<DeviceListLoad> task(LinkingServices services) && {
    return load_device_list(std::move(input), std::move(services));
  }
};

struct DeviceRevocationOrder {
  DeviceRevocationInput input;

  boost::asio::awaitable<DeviceListLoad> task(LinkingServices services) && {
    return revoke_account_device(std::move(input), std::move(services));
  }
};

}  // namespace zb::linking
