#pragma once

// The text delivery tasks: right after the interface queued a text, a reply, an edit or a
// deletion, its worker encrypts what is due into the outbox and runs one send pass, and posts
// back whether the message it was started for reached the server.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "backend/delivery/delivery_outcome.hpp"
#include "backend/delivery/own_message.hpp"
#include "backend/runtime/task_input.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"

namespace zb::backend {

enum class TextChange { new_message, reply, edit, deletion };

// What a worker hands its task besides the common input; the task owns it.
struct TextDeliveryInputs : TaskInput {
  // The time the interface read just before it queued the row; the task never reads a clock.
  std::int64_t now_ms = 0;
  // The row the interface queued; the result reports on this message.
  Uuid client_event_id;
  // Its conversation, whose standing trust refusals make a delivery a partial one or hold it.
  Uuid conversation_id = {};
};

// Whether the task's own message is now acknowledged by the server (and whether a refused
// device of its conversation got nothing), or a status text for the user: the error its row keeps when it failed, or the task's own text. Both steps take
// whatever is due, so other rows may go out with the task, and its own row may go out with a
// later pass.
using TextDeliveryResult = std::variant<MessageDelivered, std::string>;

boost::asio::awaitable<TextDeliveryResult> deliver_text_change(
    TextChange change, TextDeliveryInputs inputs, RandomSource& random = SystemRandom::instance());

// The status line the interface shows for a result.
std::string text_delivery_status(TextChange change, const TextDeliveryResult& result);

// The seam through which a worker hands its result to the interface thread.
class TextDeliveryResults {
 public:
  virtual ~TextDeliveryResults() = default;
  virtual void post(TextChange change, const Uuid& client_event_id, TextDeliveryResult result) = 0;
};

// The body of a worker thread: builds its own run time, runs the task to its end and posts
// the one result.
void run_text_delivery_worker(TextChange change, TextDeliveryInputs inputs,
                              TextDeliveryResults& results);

}  // namespace zb::backend
