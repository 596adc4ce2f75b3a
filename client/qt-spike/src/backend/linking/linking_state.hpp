#pragma once

// What the interface thread keeps between the steps of linking a device, on both devices, and
// how each user action and each posted result changes it: the four pending records, the
// account's device rows, and the linking properties of the bridge. It is owned by the interface
// thread and has no lock; it starts nothing itself. A start method either refuses, changing the
// properties as the refusal says, or gives the order for one worker. A start method that needs
// the user's consent runs once the system's check has answered: `ask_consent` gives the
// ticket of the question, and the start method takes the ticket with the answer. An apply
// method takes the worker's outcome (none when a fault ended the task) with the order's
// ticket.
//
// A result is applied only while the fields still belong to the attempt that started it, so a
// late one never undoes what the user did since or puts back records of another link:
// - issuer: `attempt` grows with every accepted creation and every successful cancellation,
//   `step` with every change a local event (anything but a status poll) makes to the link
//   state. Creation posts carry their attempt; approvals and cancellations their link and
//   attempt; status polls their link and step, so a local step taken since a poll began wins
//   over the server's older view;
// - target: a join carries its attempt, which every accepted connect and every cancel bumps. A
//   cancel gives back the running handshake's hold on `busy` at once, so the user can start
//   again; that handshake's late result is dropped. A cancel changes nothing while a completion
//   runs, since the link may already be consumed; the completion's result is always applied.
//
// Each side learns when the other ends the link: the new device's cancel also cancels the link
// on the server, which the issuer's status poll reads, also while the words are compared; and
// while the new device holds its words, a watch asks the relay whether the link still runs.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linking/linking_orders.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "backend/platform/consent_gate.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::linking {

inline constexpr std::string_view kNameInvalid = "Введите имя этого устройства";
inline constexpr std::string_view kCodeInvalid = "Код подключения повреждён или неполный";
inline constexpr std::string_view kCodeOfOtherServer =
    "Код выпущен другим сервером и не может быть использован";
inline constexpr std::string_view kStoreUnavailable = "Локальное хранилище недоступно";
inline constexpr std::string_view kCompareWords = "Сверьте слова на обоих устройствах";
inline constexpr std::string_view kDeviceLinked = "Устройство подключено";
inline constexpr std::string_view kLinkCancelledByIssuer =
    "Подключение отменено на доверенном устройстве";
// The failure of a task that a fault ended without a result (the fault itself is logged).
inline constexpr std::string_view kLinkingTaskFault = "linking task ended by an internal fault";
// The longest device name, in Unicode scalar values.
inline constexpr std::size_t kDeviceNameMaxChars = 80;

// The text properties of the bridge that linking reads or writes.
enum class LinkText : std::uint8_t {
  status,
  device_id,
  display_name,
  device_link_state,
  device_link_code,
  device_link_sas,
  target_link_state,
  target_link_sas,
  device_trust_state,
};

// The flags that a completed link sets.
enum class LinkFlag : std::uint8_t { activated, e2ee_ready, online };

// The bridge's state as linking sees it. Setters store and signal; this component calls them
// only with a value that differs from the current one.
class LinkingBridge {
 public:
  virtual ~LinkingBridge() = default;

  virtual const std::optional<store::LocalStore>& store() const = 0;
  virtual const std::optional<std::string>& access_token() const = 0;
  virtual void set_access_token(std::string token) = 0;
  virtual const std::optional<net::PickleKey>& pickle_key() const = 0;
  virtual void set_pickle_key(const net::PickleKey& key) = 0;
  // The canonical origin that this program talks to.
  virtual std::string_view server_origin() const = 0;

  virtual std::string text(LinkText property) const = 0;
  virtual void set_text(LinkText property, std::string_view value) = 0;
  virtual bool flag(LinkFlag property) const = 0;
  virtual void set_flag(LinkFlag property, bool value) = 0;
  virtual std::int32_t account_device_count() const = 0;
  virtual void set_account_device_count(std::int32_t count) = 0;

  virtual bool busy() const = 0;
  // One hold per operation: `busy` shows whether any is held.
  virtual void hold_busy() = 0;
  virtual void release_busy() = 0;
};

// The operations that need the user's consent before they start.
enum class ConsentFor : std::uint8_t {
  add_device,
  approve_device,
  deactivate_device,
  connect_this_device,
};

// A consent being asked for: the operation, its prompt, and the state it was asked in. Its
// answer is applied only while nothing has moved on since: no other consent asked, and on the
// issuer no local step taken, on the target no join started or cancelled.
struct ConsentTicket {
  ConsentFor operation = ConsentFor::add_device;
  std::string_view prompt;
  std::uint64_t serial = 0;
  std::uint64_t attempt = 0;
  std::uint64_t step = 0;
  std::uint64_t join_attempt = 0;
};

// What the bridge does after a result, in this order.
enum class LinkAction : std::uint8_t {
  reload_device_list,
  reload_selected_conversation,
  start_sync,
};
using LinkActions = std::vector<LinkAction>;

class LinkingState {
 public:
  // The bridge outlives the state.
  explicit LinkingState(LinkingBridge& bridge);
  // Stops a running watch.
  ~LinkingState();
  LinkingState(const LinkingState&) = delete;
  LinkingState& operator=(const LinkingState&) = delete;

  // The rows that a start-up read of the store found.
  void seed_account_devices(std::vector<wire::AccountDevice> rows);
  const std::vector<wire::AccountDevice>& account_devices() const { return devices_; }

  // Starts asking the user's consent for `operation`: none when the operation would start
  // nothing (a creation runs; on the target `busy`, or no words to confirm) or while an
  // earlier consent is still being asked. The gated start methods below take its answer. A
  // new link on an account whose verified chain holds its most active devices is refused here,
  // before the user is asked anything: "device_limit_reached".
  std::optional<ConsentTicket> ask_consent(ConsentFor operation);

  // Issuer.
  std::optional<DeviceLinkCreationOrder> begin_device_link(const ConsentTicket& ticket,
                                                           const platform::ConsentResult& consent,
                                                           std::string name, std::string platform);
  std::optional<LinkApprovalOrder> approve_device_link(const ConsentTicket& ticket,
                                                       const platform::ConsentResult& consent);
  std::optional<DeviceLinkCancellationOrder> cancel_device_link();
  std::optional<DeviceLinkStatusOrder> refresh_device_link();
  void apply_device_link_progress(const CreationTicket& ticket, IssuedDeviceLink link);
  void apply_begin_device_link_result(const CreationTicket& ticket,
                                      std::optional<DeviceLinkCreation> outcome);
  void apply_approve_device_link_result(const IssuedLinkTicket& ticket,
                                        std::optional<LinkApprovalOutcome> outcome);
  void apply_cancel_device_link_result(const IssuedLinkTicket& ticket,
                                       std::optional<DeviceLinkCancellation> outcome);
  LinkActions apply_refresh_device_link_result(const StatusTicket& ticket,
                                               std::optional<DeviceLinkStatus> outcome);

  // Target.
  std::optional<TargetLinkJoinOrder> connect_existing_account(std::string_view manual_code,
                                                              std::string_view display_name);
  std::optional<TargetLinkCompletionOrder> confirm_existing_account_sas(
      const ConsentTicket& ticket, const platform::ConsentResult& consent);
  // Also cancels the link on the server once its code is known here, unless a completion runs.
  std::optional<TargetLinkCancelOrder> cancel_existing_account_link();
  // Words to compare start the watch of their link.
  std::optional<TargetLinkWatchOrder> apply_connect_existing_account_result(
      const JoinTicket& ticket, std::optional<TargetLinkJoin> outcome);
  // A link that ended on the other side drops the words: "cancelled" with the text
  // kLinkCancelledByIssuer, or "error" with kLinkCodeExpired.
  void apply_target_link_watch_result(const JoinTicket& ticket, TargetLinkEnd end);
  // Asks a running watch to stop; it ends within kLinkWatchInterval.
  void stop_watch();
  LinkActions apply_confirm_existing_account_sas_result(
      std::optional<TargetLinkCompletion> outcome);

  // The account's devices.
  std::optional<DeviceListOrder> refresh_account_devices();
  void apply_refresh_account_devices_result(std::optional<DeviceListLoad> outcome);
  // `device_id` names the device to revoke, as UUID text.
  std::optional<DeviceRevocationOrder> deactivate_account_device(
      const ConsentTicket& ticket, const platform::ConsentResult& consent,
      std::string_view device_id);
  void apply_deactivate_account_device_result(std::optional<DeviceListLoad> outcome);

  const std::optional<IssuedDeviceLink>& issued_link() const { return issued_link_; }
  const std::optional<IssuerHandshake>& issuer_handshake() const { return issuer_handshake_; }
  const std::optional<LinkApprovalRetry>& approval_retry() const { return approval_retry_; }
  const std::optional<PendingTargetLink>& pending_target_link() const {
    return pending_target_link_;
  }

 private:
  // The store, the access token and this device's id, when all three are there.
  std::optional<AccountDeviceInput> account_input() const;
  bool names_issued_link(const Uuid& link_id) const;
  void set(LinkText property, std::string_view value);
  void set(LinkFlag property, bool value);
  // A change of the link state by anything but a status poll.
  void set_link_state_locally(std::string_view value);
  void clear_issuer_records();
  // Gives back the running handshake's hold on `busy`, when one runs.
  void end_join();
  // Whether nothing has moved on since `ticket` was asked for.
  bool consent_current(const ConsentTicket& ticket) const;
  // Takes the answer of `ticket`: false, changing nothing, for an answer after the user moved
  // on; the consent being asked for is no longer asked.
  bool take_answer(const ConsentTicket& ticket);
  // A verified list replaces the rows.
  void show_verified_devices(std::vector<wire::AccountDevice> rows);

  LinkingBridge& bridge_;
  std::vector<wire::AccountDevice> devices_;

  std::optional<IssuedDeviceLink> issued_link_;
  std::optional<IssuerHandshake> issuer_handshake_;
  std::optional<LinkApprovalRetry> approval_retry_;
  std::optional<PendingTargetLink> pending_target_link_;
  // The code of the join that runs, for cancelling its link on the server.
  std::optional<multi_device::ManualLinkCode> joining_code_;
  std::optional<std::stop_source> watch_;

  std::uint64_t attempt_ = 0;
  std::uint64_t step_ = 0;
  std::uint64_t join_attempt_ = 0;
  std::optional<ConsentTicket> asked_;
  std::uint64_t consent_serial_ = 0;
  bool joining_ = false;
  bool completing_ = false;
};

}  // namespace zb::linking
