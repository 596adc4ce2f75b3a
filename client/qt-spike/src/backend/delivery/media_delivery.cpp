/*
 * Runs a queued file or voice note through an upload pass and then an outbox send pass, and reads
 * from the message's row what became of it. The uploads go first so that events they hand to the
 * outbox can leave with the send pass right after. The status function then words the result for
 * the interface, passing a ready text through unchanged.
 */
#include "backend/delivery/media_delivery.hpp"

#include "backend/runtime/worker_task.hpp"

#include <fmt/format.h>

#include <utility>

#include "backend/delivery/delivery_errors.hpp"
#include "backend/delivery/delivery_outcome.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/net/runtime.hpp"

namespace zb::backend {

boost::asio::awaitable<MediaDeliveryResult> deliver_media(
    MediaKind kind, MediaDeliveryInputs inputs, const delivery::PendingUploadOptions& options) {
  // Built before either pass runs: a failed attempt is recognised by the row's count rising above
  // the one noted here.
  const OwnMessage own(inputs.store, inputs.client_event_id);
  {
    auto client = net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                                       inputs.device_id, inputs.state_key);
    if (!client) {
      if (kind == MediaKind::voice_note) co_return std::string("Не удалось запустить E2EE");
      co_return fmt::format("E2EE: {}", humanize_delivery_error(client.error().to_string()));
    }
    // The pass records its own failures on the queue rows; its outcome changes nothing here.
    (void)co_await delivery::process_pending_uploads(*client, inputs.now_ms, kMediaUploadBatch,
                                                     options);
  }
  auto quick = net::new_quick_api_client(inputs.store.path, inputs.origin, inputs.access_token);
  // Without a quick client this does nothing instead of ending the task, so the outcome is still
  // read from the row. It repeats the send pass alone, not the uploads.
  const auto send = [&]() -> boost::asio::awaitable<void> {
    if (quick) (void)co_await delivery::send_outbox_events(*quick, inputs.now_ms);
  };
  co_await send();
  auto outcome = co_await own.settled_outcome(inputs.now_ms, send);
  co_return report_own_message(
      inputs.store, inputs.conversation_id, inputs.client_event_id, outcome,
      kind == MediaKind::attachment ? "Файл не отправлен" : "Голосовое не отправлено");
}

std::string media_delivery_status(MediaKind kind, const MediaDeliveryResult& result,
                                  std::uint32_t duration_ms) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const MessageDelivered& outcome = std::get<MessageDelivered>(result);
  // `every_device` means something only together with `delivered`; for an undelivered message it
  // keeps its default of true.
  const bool partial = outcome.delivered && !outcome.every_device;
  if (kind == MediaKind::attachment) {
    if (partial) return std::string(kPartialDelivery);
    return outcome.delivered ? "Файл доставлен в облако"
                             : "Файл сохранён · отправим при появлении сети";
  }
  // In single precision, so that 1,050 ms reads "1.0" (1.05F lies below 1.05).
  const std::string seconds = fmt::format("{:.1f}", static_cast<float>(duration_ms) / 1000.0F);
  if (partial) return fmt::format("{} · {} с", kPartialDelivery, seconds);
  return outcome.delivered ? fmt::format("Голосовое доставлено в облако · {} с", seconds)
                           : fmt::format("Голосовое сохранено · ждёт сеть · {} с", seconds);
}

void run_media_delivery_worker(MediaKind kind, MediaDeliveryInputs inputs,
                               MediaDeliveryResults& results) {
  // Copied out first, because `inputs` is moved into the task on the next line and the post still
  // needs the id.
  const Uuid client_event_id = inputs.client_event_id;
  // A run that yields no outcome posts nothing.
  if (auto outcome = run_worker_task(deliver_media(kind, std::move(inputs)))) {
    results.post(kind, client_event_id, std::move(*outcome));
  }
}

}  // namespace zb::backend
