#pragma once

// The selected peer's presence as the chat header shows it, read from the server's answer.

#include <string>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/wire/value.hpp"

namespace zb::backend {

// Without a peer device to ask about, and when the question could not be answered.
inline constexpr std::string_view kPresenceUnknown = "Статус неизвестен";
inline constexpr std::string_view kPresenceUnavailable = "статус недоступен";

struct PeerPresence {
  bool online = false;
  std::string text;
};

// The member "online" counts only as a JSON boolean (else false), "last_seen_ms" only as an
// integer that fits a signed 64-bit value (else 0). Online: "в сети"; offline without a
// last-seen time above 0: "не в сети"; else "был(а) в сети " and relative_time_text of the
// last-seen time on `clock`. An answer that is no object reads as one without the members.
PeerPresence read_peer_presence(const wire::Value& answer, const Clock& clock);

}  // namespace zb::backend
