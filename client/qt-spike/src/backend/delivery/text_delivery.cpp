/*
 * Carries a queued text change through encryption into the outbox and a send pass, then reports on
 * the message the task was started for. The worker function drives the task and posts what it
 * returns; the task and the status function take their wording from one table, chosen by the kind
 * of change. Encryption has to come before the send pass, which takes what encryption put into the
 * outbox. The steps are linked through the store: they leave their results on the queue rows, and
 * the outcome is read from there.
 */
#include "backend/delivery/text_delivery.hpp"

#include "backend/runtime/worker_task.hpp"

#include <fmt/format.h>

#include <utility>

#include "backend/delivery/delivery_errors.hpp"
#include "backend/delivery/delivery_outcome.hpp"
#include "backend/logs/backend_log.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/net/runtime.hpp"

namespace zb::backend {
namespace {

// The tables below fill these fields by position, and all five have the same type, so reordering
// them would swap texts without a compile error.
struct ChangeTexts {
  std::string_view encryption_failed;  // "{}" is the failure's message
  std::string_view delivered;
  std::string_view waiting;
  // The result when the send pass fails: a text, or none for "not delivered".
  std::string_view send_failed;
  // The start of the status when the message's own row failed.
  std::string_view row_failed;
};

const ChangeTexts& texts_of(TextChange change) {
  static const ChangeTexts kNewMessage{"Очередь ждёт сеть: {}", "Сообщение доставлено в облако",
                                       "Офлайн · сообщение ждёт сеть",
                                       "Сообщение зашифровано и осталось в outbox",
                                       "Сообщение не отправлено"};
  static const ChangeTexts kReply{"Ответ ждёт сеть: {}", "Ответ доставлен в облако",
                                  "Ответ ждёт сеть", "", "Ответ не отправлен"};
  static const ChangeTexts kEdit{"Изменение ждёт сеть: {}", "Сообщение изменено",
                                 "Изменение ждёт сеть", "Изменение осталось в очереди",
                                 "Изменение не отправлено"};
  static const ChangeTexts kDeletion{"Удаление ждёт сеть: {}", "Удаление синхронизировано",
                                     "Удаление ждёт сеть", "", "Удаление не отправлено"};
  switch (change) {
    case TextChange::new_message:
      return kNewMessage;
    case TextChange::reply:
      return kReply;
    case TextChange::edit:
      return kEdit;
    case TextChange::deletion:
      return kDeletion;
  }
  // Reached only by a value outside the enumeration. With no `default` label above, a compiler can
  // warn when a new enumerator has no case.
  return kNewMessage;
}

}  // namespace

boost::asio::awaitable<TextDeliveryResult> deliver_text_change(TextChange change,
                                                               TextDeliveryInputs inputs,
                                                               RandomSource& random) {
  const ChangeTexts& texts = texts_of(change);
  // Notes the row before encryption, which may move the message from one queue to another; the
  // outcome compares the table and the attempt count with this state.
  const OwnMessage own(inputs.store, inputs.client_event_id);
  auto client = net::new_api_client(inputs.store.path, inputs.origin, inputs.access_token,
                                     inputs.device_id, inputs.state_key);
  if (!client) co_return std::string("Не удалось запустить E2EE");
  auto encrypted = co_await delivery::encrypt_pending_plaintext(
      *client, inputs.now_ms, delivery::kPlaintextBatchSize, random);
  // Ends the task before the send pass. The log gets the full error, the user a humanized one
  // inside the text for this kind of change.
  if (!encrypted) {
    write_log_line("encrypt pending messages: " + encrypted.error().to_string());
    // The format string is picked at run time, so `fmt::runtime` is needed to get past fmt's
    // compile-time check.
    co_return fmt::format(fmt::runtime(texts.encryption_failed),
                          humanize_delivery_error(encrypted.error().to_string()));
  }
  auto quick = net::new_quick_api_client(inputs.store.path, inputs.origin, inputs.access_token);
  if (!quick) co_return std::string("Не удалось запустить синхронизацию");
  auto report = co_await delivery::send_outbox_events(*quick, inputs.now_ms);
  // A change that has no `send_failed` text goes on after a failed pass, and its result then comes
  // from the row.
  if (!report && !texts.send_failed.empty()) co_return std::string(texts.send_failed);
  // Both steps again; their failures are recorded on the rows, which the outcome reads.
  const auto steps_again = [&]() -> boost::asio::awaitable<void> {
    (void)co_await delivery::encrypt_pending_plaintext(*client, inputs.now_ms,
                                                       delivery::kPlaintextBatchSize, random);
    (void)co_await delivery::send_outbox_events(*quick, inputs.now_ms);
  };
  // The lambda holds references to `client`, `quick` and `inputs`; they live in this coroutine's
  // frame and so stay valid while the wait is suspended.
  auto outcome = co_await own.settled_outcome(inputs.now_ms, steps_again);
  co_return report_own_message(inputs.store, inputs.conversation_id, inputs.client_event_id,
                               outcome, texts.row_failed);
}

std::string text_delivery_status(TextChange change, const TextDeliveryResult& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  const ChangeTexts& texts = texts_of(change);
  const MessageDelivered& outcome = std::get<MessageDelivered>(result);
  if (!outcome.delivered) return std::string(texts.waiting);
  return std::string(outcome.every_device ? texts.delivered : kPartialDelivery);
}

void run_text_delivery_worker(TextChange change, TextDeliveryInputs inputs,
                              TextDeliveryResults& results) {
  const Uuid client_event_id = inputs.client_event_id;
  // As `inputs` is moved here, the id was copied beforehand. No outcome means no post.
  if (auto outcome = run_worker_task(deliver_text_change(change, std::move(inputs)))) {
    results.post(change, client_event_id, std::move(*outcome));
  }
}

}  // namespace zb::backend
