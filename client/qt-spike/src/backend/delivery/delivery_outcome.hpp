#pragma once

// What a delivery task reports for the message it was started for, once its steps ran and the
// message's row settled.

#include <string>
#include <string_view>
#include <variant>

#include "backend/delivery/own_message.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::backend {

// The status of a message that reached the server but not every device of the conversation.
inline constexpr std::string_view kPartialDelivery = "Доставлено не на все устройства собеседника";

// Delivered, and whether every device of the conversation got it (none that a standing trust
// refusal left out); else the refusal line while a trust refusal holds the message; else, for a
// row that failed, `row_failed` (such as "Сообщение не отправлено") with the reason of its
// error; else not delivered (it waits for the network or a later pass).
std::variant<MessageDelivered, std::string> report_own_message(const store::LocalStore& store,
                                                               const Uuid& conversation_id,
                                                               const Uuid& client_event_id,
                                                               const OwnMessageOutcome& outcome,
                                                               std::string_view row_failed);

}  // namespace zb::backend
