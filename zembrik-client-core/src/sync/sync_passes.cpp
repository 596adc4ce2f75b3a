/*
 * Repeats sync passes on one session until something ends the run. Each pass prepares queued texts
 * and uploads, sends the outbox, then receives, decrypts and acknowledges a page of events. The
 * steps collect their results and failures in a PassOutcome, from which the status to show and the
 * wait before the next pass are chosen. A session due for refresh, or refused while sending, ends
 * the loop and hands over to a new thread. The latest refresh is process-wide state under a mutex,
 * which startup also writes, so that successive threads agree on it.
 */
#include "zb/base/async/race.hpp"
#include "zb/sync/sync_passes.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <utility>

#include "zb/base/saturating.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/net/session_refresh.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_store.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/sync/event_ingestion.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::sync {
namespace {

namespace asio = boost::asio;

// The session that the latest refresh returned, known by a digest of its access token, and
// when. Sync threads follow one another, so this outlives each of them.
struct LatestRefresh {
  std::mutex mutex;
  std::size_t token_digest = 0;
  std::optional<std::int64_t> at_ms;
};

// A function-local static is initialised once even under concurrent first calls. Until a refresh
// is noted, at_ms is empty and no token counts as fresh.
LatestRefresh& latest_refresh() {
  static LatestRefresh latest;
  return latest;
}

// std::hash is only sure to repeat within one run of the program, which is enough because the
// digest stays in memory.
std::size_t token_digest(std::string_view access_token) {
  return std::hash<std::string_view>{}(access_token);
}

// Breaks a refresh cycle: a new token whose lifetime is shorter than the margin would be due at
// once, and each follow-up thread would refresh again. A clock set back before the noted time
// makes the token count as not fresh.
bool fresh_from_refresh(const wire::StoredSession& session, std::int64_t now_ms) {
  LatestRefresh& latest = latest_refresh();
  const std::lock_guard lock(latest.mutex);
  return latest.at_ms && latest.token_digest == token_digest(session.access_token) &&
         now_ms >= *latest.at_ms && now_ms - *latest.at_ms < kRefreshMarginMs;
}

// Refreshes the session and hands the thread over: the follow-up starts a new sync thread with
// the new token, the offline post shows why none was possible.
asio::awaitable<void> refresh_and_end(const PassState& state, const SyncServices& services) {
  auto refreshed =
      co_await net::refresh_device_session(services.credentials, services.origin, state.session);
  if (refreshed) {
    // Noted before the follow-up is posted, so that the new thread already finds this token fresh.
    note_refreshed_session(*refreshed, now_unix_ms(services.clock));
    services.posts.sync_followup(refreshed->access_token);
  } else {
    services.posts.sync_offline(refreshed.error().to_string());
  }
}

// A failed step does not stop the pass: sending and receiving still run when preparing failed, and
// the outcome carries each failure separately.
asio::awaitable<PassOutcome> run_pass_steps(const PassState& state, const SyncServices& services,
                                            std::int64_t now_ms) {
  PassOutcome outcome;
  auto texts = co_await delivery::encrypt_pending_plaintext(state.full, now_ms,
                                                            kPlaintextClaimLimit, services.random);
  auto uploads = co_await services.uploads.process(state.full, now_ms, kUploadClaimLimit);
  if (!texts) {
    // The first failure wins. With 3 texts encrypted and the uploads failed, `prepared` holds the
    // upload error and the 3 is not reported.
    outcome.prepared = std::move(texts);
  } else if (!uploads) {
    outcome.prepared = std::move(uploads);
  } else {
    outcome.prepared = *texts + *uploads;
  }

  auto sent = co_await delivery::send_outbox_events(state.quick, now_ms, services.clock);
  if (sent) {
    outcome.sent = sent->sent;
    outcome.authorization_failed = sent->authorization_failed;
  } else {
    outcome.sent = std::unexpected(std::move(sent.error()));
  }

  auto received = co_await receive_events(state.quick);
  bool decryption_failed = false;
  if (received) {
    // The cursor is acknowledged only after decryption succeeds; a failure here leaves it
    // unacknowledged and is reported as a failed receive.
    auto decrypted = co_await decrypt_pending_events(state.full);
    Status settled;
    if (decrypted) {
      outcome.decrypted = *decrypted;
      settled = co_await acknowledge_cursor(state.quick, received->cursor);
    } else {
      decryption_failed = true;
      settled = std::unexpected(std::move(decrypted.error()));
    }
    if (settled) {
      outcome.received = received->received;
      outcome.more_pages = received->more_pages;
    } else {
      outcome.received = std::unexpected(std::move(settled.error()));
    }
  } else {
    outcome.received = std::unexpected(std::move(received.error()));
  }
  // Still runs after a failed receive or acknowledgement; only a decryption failure suppresses it.
  if (!decryption_failed) {
    notify_new_events(store::LocalStore{state.full.db_path}, state.full.device_id,
                      *state.window_visible, services.notifier);
  }
  co_return outcome;
}

// The wait after a pass: `wait` on `sleeper`, cut short by a wake-up or by the stop.
asio::awaitable<void> wait_for_next_pass(PassState& state, const Sleeper& sleeper,
                                         std::chrono::milliseconds wait) {
  using namespace zb::race_operators;
  // Without a stop there is nothing to race. With one, the first to finish cancels the other, and
  // which one it was does not matter because the loop checks the stop again.
  if (!state.stop) {
    co_await state.wakeup->wait_for(sleeper, wait);
    co_return;
  }
  (void)co_await (state.wakeup->wait_for(sleeper, wait) || state.stop->closed());
}

}  // namespace

// A missing or unreadable expiry counts as not due, so such a session is refreshed only after an
// authorization failure.
bool access_token_due(const wire::StoredSession& session, std::int64_t now_ms) {
  if (!session.access_expires_at) return false;
  auto expires = wire::parse_datetime(*session.access_expires_at, wire::DateTimeForm::lenient);
  if (!expires) return false;
  // The bound is inclusive: if the margin were 60000 and now 1000000, an expiry of 1060000 would
  // be due and 1060001 not. The saturating sum keeps a huge now_ms from overflowing.
  return expires->unix_ms() <= saturating_add(now_ms, kRefreshMarginMs) &&
         !fresh_from_refresh(session, now_ms);
}

void note_refreshed_session(const wire::StoredSession& session, std::int64_t now_ms) {
  LatestRefresh& latest = latest_refresh();
  const std::lock_guard lock(latest.mutex);
  latest.token_digest = token_digest(session.access_token);
  latest.at_ms = now_ms;
}

// The first failure in step order decides the text. The early returns also guarantee that the
// three results hold values when they are dereferenced below.
PassStatus choose_pass_status(const PassOutcome& outcome) {
  if (!outcome.prepared) return {std::string(kStatusQueueOffline), false};
  if (!outcome.sent) return {std::string(kStatusOutboxOffline), false};
  if (outcome.authorization_failed) return {std::string(kStatusSessionRevoked), false};
  if (!outcome.received) return {std::string(kStatusOutboxOffline), false};
  const bool nothing = *outcome.prepared == 0 && *outcome.sent == 0 && *outcome.received == 0 &&
                       outcome.decrypted == 0;
  if (nothing && outcome.more_pages) return {std::string(kStatusMorePages), true};
  if (nothing) return {std::string(kStatusIdle), true};
  return {fmt::format("E2EE sync: подготовлено {}, отправлено {}, получено {}, расшифровано {}",
                      *outcome.prepared, *outcome.sent, *outcome.received, outcome.decrypted),
          true};
}

// The order is the priority: more pages win even after a failed pass, and 5 pending sends after a
// failed pass give kPendingSendsWait, not kFailedPassWait. An unknown count is treated as zero.
std::chrono::milliseconds choose_pass_wait(const PassOutcome& outcome, bool good_pass,
                                           std::optional<std::uint64_t> pending_sends) {
  if (outcome.received && outcome.more_pages) return kMorePagesWait;
  if (pending_sends.value_or(0) > 0) return kPendingSendsWait;
  return good_pass ? kGoodPassWait : kFailedPassWait;
}

// The coroutine owns `state`, but `services` is a reference and must outlive the run.
asio::awaitable<void> run_sync_passes(PassState state, const SyncServices& services) {
  const store::LocalStore store{state.full.db_path};
  // Every store operation of the loop shares one connection and the statements it keeps
  // compiled; without it each opens its own (and reports why it cannot).
  const auto kept = store::KeptConnection::open(store);
  while (!state.stop || !state.stop->is_closed()) {
    if (access_token_due(state.session, now_unix_ms(services.clock))) {
      co_await refresh_and_end(state, services);
      co_return;
    }
    // Read once, so that preparing and sending work from the same time within a pass.
    const std::int64_t now_ms = now_unix_ms(services.clock);
    const PassOutcome outcome = co_await run_pass_steps(state, services, now_ms);
    // Without a refresh token no refresh is tried; the pass goes on to show the revoked status and
    // the loop keeps running.
    if (outcome.sent && outcome.authorization_failed && !state.session.refresh_token.empty()) {
      co_await refresh_and_end(state, services);
      co_return;
    }
    const PassStatus status = choose_pass_status(outcome);
    // A false return from the post ends the loop without another pass.
    if (!services.posts.sync_result(status.text, status.online)) co_return;
    auto pending = store::count_pending_sends(store);
    const auto wait = choose_pass_wait(
        outcome, status.online, pending ? std::optional<std::uint64_t>(*pending) : std::nullopt);
    co_await wait_for_next_pass(state, services.sleeper, wait);
  }
}

}  // namespace zb::sync
