#pragma once

// The pass loop of the sync thread: send what the queues hold, pull, decrypt, acknowledge and
// notify, report one status, then wait for a timer or the push listener's wake-up.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/api_client.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/sync/new_event_notifications.hpp"
#include "zb/sync/sync_posts.hpp"
#include "zb/sync/sync_wakeup.hpp"
#include "zb/sync/upload_pass.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::sync {

inline constexpr std::string_view kStatusQueueOffline =
    "Офлайн · сообщения безопасно сохранены в очереди";
inline constexpr std::string_view kStatusOutboxOffline = "Офлайн · ciphertext остаётся в outbox";
inline constexpr std::string_view kStatusSessionRevoked = "Сессия отозвана";
inline constexpr std::string_view kStatusMorePages = "Подгружаем оставшиеся сообщения…";
inline constexpr std::string_view kStatusIdle = "E2EE-синхронизация активна";

inline constexpr std::chrono::milliseconds kMorePagesWait{25};
inline constexpr std::chrono::milliseconds kPendingSendsWait{2000};
inline constexpr std::chrono::milliseconds kGoodPassWait{30000};
inline constexpr std::chrono::milliseconds kFailedPassWait{5000};
inline constexpr std::int64_t kRefreshMarginMs = 30000;
inline constexpr std::uint32_t kPlaintextClaimLimit = 32;
inline constexpr std::uint32_t kUploadClaimLimit = 8;

// The outside world of the sync thread; everything here outlives it.
struct SyncServices {
  std::string origin;  // the backend's server origin, canonical
  net::CredentialStore& credentials;
  const Clock& clock;
  Sleeper sleeper;
  SyncPosts& posts;
  Notifier& notifier;
  UploadPass& uploads;
  RandomSource& random;
  // The time-outs of the trust set-up's requests.
  net::HttpClientSettings multi_device_http = multi_device::kMultiDeviceClientSettings;
};

struct PassState {
  wire::StoredSession session;
  net::QuickApiClient quick;
  net::ApiClient full;
  std::shared_ptr<SyncWakeup> wakeup;
  std::shared_ptr<const std::atomic<bool>> window_visible;
  std::optional<CloseSubscriber> stop = std::nullopt;  // see SyncInputs
};

// True when `access_expires_at` is RFC 3339 text for an instant at most 30 seconds after now,
// unless a refresh of this process returned the session less than 30 seconds ago: a server
// that issues tokens close to their expiry, or a clock ahead of the server's, must not make
// each new sync thread refresh again at once. A clock set back ends the freshness.
bool access_token_due(const wire::StoredSession& session, std::int64_t now_ms);
// Notes the session that a refresh returned at `now_ms`, for access_token_due. The latest one
// counts, for the whole process.
void note_refreshed_session(const wire::StoredSession& session, std::int64_t now_ms);

// What one pass produced, for the status and the wait.
struct PassOutcome {
  Result<std::uint64_t> prepared = 0;
  Result<std::uint64_t> sent = 0;
  bool authorization_failed = false;
  Result<std::uint64_t> received = 0;  // an error also when decrypting or acknowledging failed
  bool more_pages = false;
  std::uint64_t decrypted = 0;
};

struct PassStatus {
  std::string text;
  bool online = false;
  friend bool operator==(const PassStatus&, const PassStatus&) = default;
};

PassStatus choose_pass_status(const PassOutcome& outcome);
// `pending_sends` is the store's count, none when counting failed.
std::chrono::milliseconds choose_pass_wait(const PassOutcome& outcome, bool good_pass,
                                           std::optional<std::uint64_t> pending_sends);

// Runs passes until a refresh ends the thread (follow-up or offline post), the end-of-pass
// post fails or the stop closes.
boost::asio::awaitable<void> run_sync_passes(PassState state, const SyncServices& services);

}  // namespace zb::sync
