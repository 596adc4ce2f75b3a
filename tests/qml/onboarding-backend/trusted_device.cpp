/*
 * Plays the issuing side of device linking in two background steps: begin_link() creates a link
 * and sees it through its handshake, then approve() takes that result and runs the approval. One
 * thread member serves both and is joined before it is used again. The thread leaves its results
 * in fields guarded by mutex_, which the getters read while it runs. The account lies outside the
 * mutex, so it changes only while no task runs.
 */
#include "onboarding-backend/trusted_device.hpp"

#include <utility>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "backend/runtime/worker_task.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/wire/enumeration.hpp"

namespace zb::test {

// Destroying a joinable std::thread ends the program, and the task uses this object's members
// until it returns.
TrustedDevice::~TrustedDevice() {
  finish_task();
}

// Dereferences server_ and account_, so it may be called only once begin_link() has set up an
// account.
linking::LinkingServices TrustedDevice::services() const {
  return {server_->origin(), SystemClock::instance(), steady_sleep, SystemRandom::instance(),
          *account_->credentials};
}

// Blocks the caller until the task returns. A thread never started or already joined is not
// joinable, so repeated calls do nothing.
void TrustedDevice::finish_task() {
  if (task_.joinable()) task_.join();
}

QString TrustedDevice::begin_link() {
  if (server_ == nullptr) return QStringLiteral("the devserver was not started");
  finish_task();
  // A later link reuses the account; only reset() makes way for a new one.
  if (!account_) {
    auto account = e2e::set_up_account(*server_, "Алиса", SystemRandom::instance());
    if (!account) return QString::fromStdString(account.error().to_string());
    account_ = std::move(*account);
  }
  // Must follow finish_task(), or the previous task could still write its results into the new
  // link's fields.
  forget_link();
  linking::DeviceLinkInput input{account_->store,     account_->access_token, "Алиса", "linux",
                                 account_->device_id, account_->state_key};
  // The input moves into the closure because this function returns while the thread runs. Later
  // errors therefore reach the test through failure(), not through the returned text.
  task_ = std::thread([this, input = std::move(input)]() mutable {
    const linking::LinkingServices held = services();
    // Stores the link while the creation is still running, so code() can show it before the
    // handshake ends.
    linking::DeviceLinkProgress progress = [this](linking::IssuedDeviceLink link) {
      const std::lock_guard lock(mutex_);
      link_ = std::move(link);
      return true;
    };
    auto outcome = backend::run_worker_task(
        linking::create_device_link(std::move(input), held, std::move(progress)));
    // Locked only after the task has ended: the progress callback takes the same mutex, and the
    // getters must not wait for a handshake.
    const std::lock_guard lock(mutex_);
    if (!outcome) {
      failure_ = "the creation task ended by a fault";
    } else if (!*outcome) {
      failure_ = outcome->error();
    } else {
      // Copied before the next line moves the handshake away.
      words_ = (*outcome)->handshake.sas_text;
      created_ = std::move(**outcome);
    }
  });
  return {};
}

QString TrustedDevice::approve() {
  finish_task();
  std::optional<linking::CreatedDeviceLink> created;
  {
    const std::lock_guard lock(mutex_);
    created = std::move(created_);
    // A moved-from optional still holds a value; without the reset a second approve() would start
    // with an emptied handshake instead of returning the error text.
    created_.reset();
  }
  if (!created) return QStringLiteral("no handshake ended: call begin_link() first");
  linking::LinkApprovalInput input{account_->store, account_->access_token, created->link,
                                   account_->state_key, account_->device_id};
  task_ = std::thread([this, input = std::move(input),
                       handshake = std::move(created->handshake)]() mutable {
    const linking::LinkingServices held = services();
    auto outcome = linking::run_link_approval_worker(std::move(input), std::move(handshake),
                                                     std::nullopt, held);
    const std::lock_guard lock(mutex_);
    if (!outcome) {
      failure_ = "the approval task ended by a fault";
    } else if (!*outcome) {
      failure_ = outcome->error().text;
    } else {
      approved_ = true;
    }
  });
  return {};
}

// Returns a copy, so callers make their server requests without holding the mutex.
std::optional<Uuid> TrustedDevice::link_id() const {
  const std::lock_guard lock(mutex_);
  if (!account_ || !link_) return std::nullopt;
  return link_->link_id;
}

// Runs on the calling thread and does not join task_, so a link can be cancelled while its
// creation still waits for the handshake.
QString TrustedDevice::cancel() {
  const std::optional<Uuid> link_id = this->link_id();
  if (!link_id) return QStringLiteral("no link: call begin_link() first");
  auto cancelled = backend::run_worker_task(linking::delete_device_link(
      {account_->store, account_->access_token, account_->device_id}, *link_id, services()));
  if (!cancelled) return QStringLiteral("the cancel task ended by a fault");
  if (!*cancelled) return QString::fromStdString(cancelled->error());
  return {};
}

void TrustedDevice::forget_link() {
  const std::lock_guard lock(mutex_);
  link_.reset();
  created_.reset();
  words_.clear();
  approved_ = false;
  failure_.clear();
}

void TrustedDevice::reset() {
  // Comes first because the task reads account_ through services().
  finish_task();
  forget_link();
  account_.reset();
}

QString TrustedDevice::code() const {
  const std::lock_guard lock(mutex_);
  return link_ ? QString::fromStdString(std::string(link_->code.view())) : QString();
}

QString TrustedDevice::words() const {
  const std::lock_guard lock(mutex_);
  return QString::fromStdString(words_);
}

bool TrustedDevice::approved() const {
  const std::lock_guard lock(mutex_);
  return approved_;
}

QString TrustedDevice::failure() const {
  const std::lock_guard lock(mutex_);
  return QString::fromStdString(failure_);
}

QString TrustedDevice::link_state() const {
  const std::optional<Uuid> link_id = this->link_id();
  if (!link_id) return QStringLiteral("no link: call begin_link() first");
  auto status = backend::run_worker_task(linking::poll_device_link_status(
      {account_->store, account_->access_token, account_->device_id}, *link_id, services()));
  if (!status) return QStringLiteral("the status task ended by a fault");
  if (!*status) return QString::fromStdString(status->error());
  return QString::fromStdString(std::string(wire::enum_text((*status)->state)));
}

QString TrustedDevice::device_state(const QString& device_id) const {
  if (!account_) return QStringLiteral("no account: call begin_link() first");
  auto devices = backend::run_worker_task(linking::load_device_list(
      {account_->store, account_->access_token, account_->device_id}, services()));
  if (!devices) return QStringLiteral("the device list task ended by a fault");
  if (!*devices) return QString::fromStdString(devices->error());
  for (const wire::AccountDevice& device : **devices) {
    // Compared as text, so a malformed id matches no device and gives the empty result.
    if (QString::fromStdString(device.device_id.to_string()) == device_id) {
      return QString::fromStdString(std::string(wire::enum_text(device.state)));
    }
  }
  return {};
}

}  // namespace zb::test
