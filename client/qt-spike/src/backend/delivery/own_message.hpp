#pragma once

// What the steps of a delivery task did to the message it was started for: the task notes the
// message's queue row before its steps run and reads it again after them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "zb/base/uuid.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

struct MessageDelivered {
  bool delivered = false;
  // False when a device of the conversation was refused by the trust checks and got nothing.
  bool every_device = true;
  friend bool operator==(const MessageDelivered&, const MessageDelivered&) = default;
};

// Whether the message is now acknowledged by the server, or the error its row keeps when it
// failed.
using OwnMessageOutcome = std::variant<MessageDelivered, std::string>;

class OwnMessage {
 public:
  // Notes where the message stands before the task's steps.
  OwnMessage(store::LocalStore store, const Uuid& client_event_id);

  // The outcome once no other pass holds the row or an earlier row of its conversation. When
  // another task or the sync loop claimed the message first, that pass decides whether it is
  // delivered; when it claimed an earlier message of the conversation, this task's steps had
  // to leave the row for the order's sake. The task waits for the rows to be let go: at most
  // one lease's length, counted from `now_ms`, the time the task's steps ran at. A row then
  // left unclaimed although due and no longer held back (or an event handed over only after
  // this task's send pass claimed its batch) is taken by running the task's steps again, at
  // once for the first few runs and after a poll interval from then on, until the row is
  // sent, settled or no longer due. A read of the row that fails is no answer: the task looks
  // again, and the outcome is that of the row as it was last read.
  using SendPass = std::function<boost::asio::awaitable<void>()>;
  boost::asio::awaitable<OwnMessageOutcome> settled_outcome(std::int64_t now_ms,
                                                            const SendPass& run_steps_again) const;

 private:
  // For the row as read after the steps (none when no queue holds it). The row failed when it
  // is exhausted, or when the steps counted an attempt for it: a refusal counts one, while a
  // failure of the network only reschedules the row. A row that waits for the network, or
  // that the steps did not reach, is not delivered.
  OwnMessageOutcome outcome_of(const std::optional<store::MessageSendState>& after) const;

  store::LocalStore store_;
  Uuid client_event_id_;
  std::optional<store::MessageSendState> before_;
};

}  // namespace zb::backend
