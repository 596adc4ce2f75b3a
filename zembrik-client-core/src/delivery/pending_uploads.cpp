/*
 * Turns claimed rows of staged voice notes and attachments into outbox events.
 * process_pending_uploads works through the rows one at a time; process_row checks the recipients,
 * uploads the sealed blobs, hands the content record to the fan-out and removes the row last.
 * While a row is in work, a RowLease shares its state with a detached timer coroutine, so a
 * renewal can come from either side. A row's error does not end the pass: it decides whether the
 * row is skipped, rescheduled or recorded as failed.
 */
#include "zb/delivery/pending_uploads.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/delivery/plaintext_encryption.hpp"  // kOfflineReason
#include "zb/delivery/roster_fanout.hpp"
#include "zb/delivery/staged_upload.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::delivery {
namespace {

namespace asio = boost::asio;

// The code of the error that stops a row whose lease another sender may hold by now.
constexpr std::string_view kPendingUploadDomain = "zb.delivery.pending_upload";
constexpr int kLeaseLostKind = 1;

// Compares the domain and kind, not the message, so the wording may change freely. An error
// without a code is an ordinary failure.
bool is_lease_lost(const Error& error) {
  return error.code() && error.code()->domain == kPendingUploadDomain &&
         error.code()->kind == kLeaseLostKind;
}

// The time of a renewal: the pass's own time, moved on by what `clock` saw pass since.
struct PassTime {
  // The caller's time, which need not agree with `clock`: only the difference between two readings
  // of `clock` is added to it.
  std::int64_t now_ms;
  // Not owned; it must stay alive as long as a lease can still renew.
  const Clock* clock;
  std::int64_t clock_at_start_ms;

  // With now_ms 1000000 and a clock that read 5000 at the start and reads 35000 now, the result is
  // 1000000 + 30000 = 1030000.
  std::int64_t current_ms() const { return now_ms + (clock->now_ms() - clock_at_start_ms); }
};

// The lease of the row being processed: renewed after every blob and every back-off wait,
// and on a timer in between, so that a single long request cannot outlive it either.
class RowLease {
 public:
  // The coroutine gets its own reference to the shared state, because it may still be suspended
  // when this object is gone. The first timed renewal comes one full interval after the start.
  RowLease(const asio::any_io_executor& executor, store::LocalStore store, Uuid client_event_id,
           PassTime time, std::chrono::milliseconds interval)
      : shared_(std::make_shared<Shared>(executor, std::move(store), client_event_id, time,
                                         interval)) {
    asio::co_spawn(executor, renew_on_timer(shared_), asio::detached);
  }
  // The flag is set before the cancel because the coroutine wakes the same way from a cancelled
  // wait as from an expired one, and only the flag tells it to end. It also stops a wake-up that
  // was already queued, which cancel() can no longer reach.
  ~RowLease() {
    shared_->stopped = true;
    shared_->timer.cancel();
  }
  // Not copyable: a copy would share the state, and the first of the two to be destroyed would
  // stop the timer for both.
  RowLease(const RowLease&) = delete;
  RowLease& operator=(const RowLease&) = delete;

  // Renews the lease now; an error once it is lost (the row may be another sender's).
  Status renew() { return renew_shared(*shared_); }

 private:
  struct Shared {
    Shared(const asio::any_io_executor& executor, store::LocalStore store_, Uuid id,
           PassTime time_, std::chrono::milliseconds interval_)
        : timer(executor), store(std::move(store_)), client_event_id(id), time(time_),
          interval(interval_) {}
    asio::steady_timer timer;
    store::LocalStore store;
    Uuid client_event_id;
    PassTime time;
    std::chrono::milliseconds interval;
    bool stopped = false;
    // Never reset: after one refused renewal every later call fails without asking the store, so a
    // row that went to another sender is not claimed back by accident.
    bool lost = false;
  };

  // Keeps two failures apart. A store error is returned as it is and leaves `lost` unset, so the
  // next call tries again; a renewal that the store answers with false marks the lease as lost for
  // good.
  static Status renew_shared(Shared& shared) {
    if (!shared.lost) {
      auto renewed = store::renew_queue_lease(shared.store, store::kPendingUploadTable,
                                              shared.client_event_id, shared.time.current_ms());
      if (!renewed) return std::unexpected(std::move(renewed.error()));
      shared.lost = !*renewed;
    }
    if (shared.lost) {
      return std::unexpected(
          Error(std::string(kUploadLeaseLost)).set_code({kPendingUploadDomain, kLeaseLostKind}));
    }
    return Status{};
  }

  // Takes the pointer by value so that the coroutine frame keeps the timer and the store alive; a
  // reference would dangle once the lease is destroyed during the wait.
  static asio::awaitable<void> renew_on_timer(std::shared_ptr<Shared> shared) {
    while (!shared->stopped) {
      shared->timer.expires_after(shared->interval);
      // as_tuple delivers the cancellation as a value; without it the await would throw when the
      // destructor cancels the timer.
      co_await shared->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (shared->stopped) co_return;
      (void)renew_shared(*shared);  // a lost lease shows at the next blob
    }
  }

  std::shared_ptr<Shared> shared_;
};

// A back-off wait is followed by a renewal; a lost lease shows at the next blob.
asio::awaitable<void> wait_then_renew(const Sleeper& sleep, RowLease& lease,
                                      std::chrono::milliseconds wait) {
  co_await sleep(wait);
  (void)lease.renew();
}

// The content record's JSON and its kind, ready for the fan-out.
struct SealedContent {
  std::string kind;
  std::string json;
};

// Chooses the upload by the row's content kind and serialises the record it yields. The hooks
// refer to `options` and `lease`, which must outlive the awaited upload.
asio::awaitable<Result<SealedContent>> seal_and_upload(const net::ApiClient& client,
                                                       const store::PendingUploadItem& item,
                                                       const PendingUploadOptions& options,
                                                       RowLease& lease) {
  UploadHooks hooks;
  hooks.random = options.random;
  // Called after each stored blob; a lost lease comes back through the upload as its error, so no
  // further blob of this row is sent.
  hooks.progress = [&lease] { return lease.renew(); };
  hooks.sleep = [&options, &lease](std::chrono::milliseconds wait) {
    return wait_then_renew(options.sleep, lease, wait);
  };
  const StagedFile file{item.conversation_id, item.client_event_id, item.staged_path,
                        item.file_name,       item.mime,            item.duration_ms,
                        item.preview_body};
  if (item.content_kind == "voice") {
    auto content = co_await upload_staged_voice_note(client, file, hooks);
    if (!content) co_return std::unexpected(std::move(content.error()));
    co_return SealedContent{"voice", wire::write_voice_note_content(*content)};
  }
  if (item.content_kind == "attachment") {
    auto content = co_await upload_staged_attachment(client, file, hooks);
    if (!content) co_return std::unexpected(std::move(content.error()));
    co_return SealedContent{"attachment", wire::write_attachment_content(*content)};
  }
  co_return fail(std::string(kUnsupportedUploadKind));
}

// Removes the finished row and its staging file; a file that cannot be deleted is left.
Status finish_row(const store::LocalStore& store, const Uuid& client_event_id) {
  // The row goes before the file: if the run stops in between, a stray file remains, not a row
  // that points to a missing file.
  auto staged = store::delete_pending_upload(store, client_event_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged) {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot turn a delivered
    // row into a failed one.
    std::filesystem::remove(**staged, ignored);
  }
  return Status{};
}

asio::awaitable<Status> process_row(const net::ApiClient& client,
                                    const store::PendingUploadItem& item, PassTime time,
                                    const PendingUploadOptions& options) {
  const store::LocalStore store{client.db_path};
  auto queued = store::outbox_item_status(store, item.client_event_id);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  // The outbox already knows this event, so an earlier run got as far as the hand-over but not to
  // the removal. Only the clean-up is left; uploading again would be wasted.
  if (*queued) co_return finish_row(store, item.client_event_id);

  // Lives until the coroutine ends, so each later co_return also stops the timer.
  RowLease lease(co_await asio::this_coro::executor, store, item.client_event_id, time,
                 options.lease_renewal_interval);
  // Fetched before the upload so that a conversation without usable recipients fails before any
  // blob is sent. The fan-out fetches the roster again and compares it with the recipients noted
  // here.
  auto roster = co_await fetch_roster_to_encrypt_for(client, item.conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  std::vector<Uuid> recipients;
  for (const wire::DeliveryDevice& device : roster->devices) recipients.push_back(device.device_id);
  if (recipients.empty() || recipients.size() > kMaxFanOutRecipients) {
    co_return fail(std::string(kInvalidUploadRecipients));
  }

  auto sealed = co_await seal_and_upload(client, item, options, lease);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The last check before the event is queued: a row that another sender may hold must not be
  // handed over here too.
  if (auto kept = lease.renew(); !kept) co_return kept;
  // The time is the row's own, not the pass's, so a retried upload keeps its original creation
  // time.
  OutgoingContent content{item.conversation_id, item.client_event_id, std::move(sealed->kind),
                          Bytes(sealed->json.begin(), sealed->json.end()), item.created_at_ms};
  // A single recipient must still be on the fresh roster; several are checked as a group.
  auto handed = recipients.size() == 1
                    ? co_await resolve_peer_delivery(client, recipients.front(),
                                                     std::move(content), *options.random)
                    : co_await check_group_membership(client, std::move(recipients),
                                                      std::move(content), *options.random);
  if (!handed) co_return handed;
  // If this removal fails, the event is already in the outbox, and the next attempt takes the
  // short way at the top.
  co_return finish_row(store, item.client_event_id);
}

}  // namespace

// Returns how many rows were finished, including those that only needed cleaning up. Just a failed
// claim or a failed hand-back makes the whole pass an error.
asio::awaitable<Result<std::uint32_t>> process_pending_uploads(const net::ApiClient& client,
                                                               std::int64_t now_ms,
                                                               std::uint32_t limit,
                                                               const PendingUploadOptions& options) {
  const store::LocalStore store{client.db_path};
  auto items = store::claim_pending_uploads(store, now_ms, limit);
  if (!items) co_return std::unexpected(std::move(items.error()));
  // Read once for the pass and shared by its rows, so a row that starts late renews with the time
  // the earlier rows have used up.
  const PassTime time{now_ms, options.clock, options.clock->now_ms()};
  std::uint32_t finished = 0;
  for (const store::PendingUploadItem& item : *items) {
    auto outcome = co_await process_row(client, item, time, options);
    if (outcome) {
      ++finished;
      continue;
    }
    if (is_lease_lost(outcome.error())) continue;  // the row is another sender's now
    const Status handed_back =
        is_offline_error(outcome.error())
            ? store::reschedule_pending_upload(store, item.client_event_id, now_ms, kOfflineReason)
            : store::record_upload_failure(store, item.client_event_id, now_ms,
                                           outcome.error().outermost_phrase());
    if (!handed_back) co_return std::unexpected(handed_back.error());
  }
  co_return finished;
}

}  // namespace zb::delivery
