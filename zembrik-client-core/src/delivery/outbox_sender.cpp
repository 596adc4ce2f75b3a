#include "zb/delivery/outbox_sender.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zb/delivery/transport_failure.hpp"
#include "zb/net/http.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::delivery {
namespace {

namespace asio = boost::asio;

// How one row was settled: sent; failed as a row that can never succeed, which holds nothing
// back; handed back to wait for the network or a retry after a refusal, so that the later rows
// of its conversation wait behind it; or refused the device's authorization.
enum class Settled { sent, failed, waiting, authorization_failed };

// A row's settlement, or the store error that ends the pass.
using RowResult = Result<Settled>;

RowResult recorded(const store::LocalStore& store, const store::OutboxItem& item,
                   std::int64_t now_ms, std::string_view reason,
                   Settled settled = Settled::failed) {
  if (auto stored = store::record_outbox_failure(store, item.client_event_id, now_ms, reason);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return settled;
}

RowResult rescheduled(const store::LocalStore& store, const store::OutboxItem& item,
                      std::int64_t now_ms, const Error& transport_error) {
  std::string_view reason = "network request failed";
  switch (classify_transport_failure(transport_error)) {
    case TransportFailure::timeout:
      reason = "network timeout";
      break;
    case TransportFailure::connect:
      reason = "connection failed";
      break;
    case TransportFailure::other:
      break;
  }
  if (auto stored = store::reschedule_outbox_item(store, item.client_event_id, now_ms, reason);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return Settled::waiting;
}

// A refusal by status: an authorization failure stops the pass, any other counts an attempt.
RowResult refused(const store::LocalStore& store, const store::OutboxItem& item,
                  std::int64_t now_ms, unsigned status) {
  if (status == 401 || status == 403) {
    return recorded(store, item, now_ms, kAuthorizationFailed, Settled::authorization_failed);
  }
  return recorded(store, item, now_ms, fmt::format("server returned HTTP {}", status),
                  Settled::waiting);
}

// A request without a readable response. One whose body outgrew the limit is judged by its
// status, like a response that was read: such an acknowledgement would be just as long on
// every later post, so the row fails instead of waiting for the network. Everything else is
// the network's failure.
RowResult unanswered(const store::LocalStore& store, const store::OutboxItem& item,
                     std::int64_t now_ms, const Error& error) {
  const auto failure = net::http_failure(error);
  if (!failure || failure->kind != net::HttpFailure::body_too_large || !failure->status) {
    return rescheduled(store, item, now_ms, error);
  }
  if (*failure->status >= 200 && *failure->status <= 299) {
    return recorded(store, item, now_ms,
                    fmt::format("v2 send acknowledgement exceeds the limit of {} bytes",
                                kSendAcknowledgementBodyLimit));
  }
  return refused(store, item, now_ms, *failure->status);
}

wire::DateTime utc_datetime(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(unix_ms)};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss of_day{time - day};
  return {int(date.year()),
          int(unsigned(date.month())),
          int(unsigned(date.day())),
          int(of_day.hours().count()),
          int(of_day.minutes().count()),
          int(of_day.seconds().count()),
          std::uint32_t(of_day.subseconds().count()) * 1'000'000u,
          0};
}

// Records an acknowledged row as sent with the event in the cache. A reply that can never be
// recorded (it does not decode, omits the roster boundaries, carries a sequence beyond the
// store's range, or there is no local account to name as the sender) marks the row failed.
RowResult acknowledged(const store::LocalStore& store, const store::OutboxItem& item,
                       std::int64_t now_ms, const Clock& clock, std::string_view body) {
  auto reply = wire::in_context(wire::read<wire::SendV2EventResponse>(body), kDecodeAcknowledgement);
  if (!reply) return recorded(store, item, now_ms, reply.error().outermost_phrase());
  if (reply->rosters.empty()) return recorded(store, item, now_ms, kAcknowledgementWithoutRosters);
  if (reply->server_sequence > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return recorded(store, item, now_ms, "server sequence is beyond the signed 64-bit range");
  }
  auto account = store::load_local_account(store);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!account->has_value()) return recorded(store, item, now_ms, kLocalAccountUnavailable);

  const store::CachedEvent event{reply->server_sequence,
                                 item.conversation_id,
                                 (*account)->device_id,
                                 item.client_event_id,
                                 std::string(wire::kDirectEventKind),
                                 item.ciphertext,
                                 utc_datetime(clock.now_ms())};
  if (auto marked = store::mark_outbox_sent(store, item.client_event_id, event); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return Settled::sent;
}

asio::awaitable<RowResult> send_row(const net::QuickApiClient& client,
                                    const store::LocalStore& store,
                                    const store::OutboxItem& item, std::int64_t now_ms,
                                    const Clock& clock) {
  if (item.event_kind != store::kPromotedEventKind) {
    co_return recorded(store, item, now_ms, kLegacyPayloadBlocked);
  }
  auto payload =
      wire::in_context(wire::read<wire::V2OutboxPayload>(item.ciphertext), wire::kDecodeOutboxPayload);
  if (!payload) co_return recorded(store, item, now_ms, payload.error().outermost_phrase());

  auto request = net::authorized_request(client, net::HttpMethod::post, "/v2/events");
  const wire::Value body =
      wire::event_submission_body(item.client_event_id, item.conversation_id, *payload);
  wire::set_written_json_body(request, [&] { return wire::write_value(body); });
  auto response =
      co_await client.http_client->send(std::move(request), kSendAcknowledgementBodyLimit);
  if (!response) co_return unanswered(store, item, now_ms, response.error());
  if (response->is_success()) co_return acknowledged(store, item, now_ms, clock, response->body);
  co_return refused(store, item, now_ms, response->status);
}

}  // namespace

asio::awaitable<Result<OutboxSendReport>> send_outbox_events(const net::QuickApiClient& client,
                                                             std::int64_t now_ms,
                                                             const Clock& clock) {
  const store::LocalStore store{client.db_path};
  // One connection for the whole pass; without it each operation opens its own (and reports
  // why it cannot).
  const auto kept = store::KeptConnection::open(store);
  auto claimed = store::claim_outbox_batch(store, now_ms, kOutboxBatchSize);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  OutboxSendReport report;
  // A row that waits stops its conversation for this pass: the rows after it go back untouched
  // and wait behind it, so that the server takes them in the order they were made.
  std::set<Uuid> stopped;
  for (const store::OutboxItem& item : *claimed) {
    if (stopped.contains(item.conversation_id)) {
      if (auto released =
              store::release_queue_item(store, store::kOutboxTable, item.client_event_id);
          !released) {
        co_return std::unexpected(std::move(released.error()));
      }
      continue;
    }
    auto settled = co_await send_row(client, store, item, now_ms, clock);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (*settled == Settled::sent) {
      ++report.sent;
      continue;
    }
    if (*settled != Settled::failed) stopped.insert(item.conversation_id);
    ++report.failed;
    if (*settled == Settled::authorization_failed) {
      report.authorization_failed = true;
      break;  // the rest of the batch keeps its lease
    }
  }
  co_return report;
}

net::QuickApiClient quick_client_of(const net::ApiClient& client) {
  return {client.db_path, client.origin, client.access_token, client.http_client};
}

}  // namespace zb::delivery
