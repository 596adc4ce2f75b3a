#pragma once

// What a user is told when a message, file or voice note is not delivered: a fixed reason in
// place of the English error text that the task or the message's queue row carries. The row
// keeps its own text, which the message's details and the log show.

#include <string>
#include <string_view>

namespace zb::backend {

// The reason of an error of the network.
inline constexpr std::string_view kNetworkUnavailable = "нет связи с сервером";

// Tests the lower-cased `error` for the words of each reason in turn: the local store, the
// login, the network, the conversation, the peer's trust, the encryption; any other text is a
// refusal by the server.
std::string_view humanize_delivery_error(std::string_view error);

// The status line of a message whose own row failed with `error`: `what` (such as "Сообщение не
// отправлено"), ": " and the reason. The error itself goes to the log.
std::string failed_delivery_status(std::string_view what, std::string_view error);

}  // namespace zb::backend
