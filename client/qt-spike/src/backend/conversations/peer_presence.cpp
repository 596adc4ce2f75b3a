/*
 * Turns the server's presence answer into the flag and text for the chat header. Being online
 * decides first, so the last-seen time is read only for an offline peer. Missing or mistyped
 * members fall back to false and 0 and cause no error.
 */
#include "backend/conversations/peer_presence.hpp"

#include <cstdint>
#include <limits>

#include "backend/times/relative_time.hpp"

namespace zb::backend {
namespace {

bool online_member(const wire::Value& answer) {
  const wire::Value* online = answer.find("online");
  const bool* flag = online ? online->get_if<bool>() : nullptr;
  return flag != nullptr && *flag;
}

std::int64_t last_seen_member(const wire::Value& answer) {
  const wire::Value* last_seen = answer.find("last_seen_ms");
  if (last_seen == nullptr) return 0;
  // A negative time is passed on as it is; the caller treats it like 0.
  if (const auto* negative = last_seen->get_if<wire::Value::Negative>()) return negative->value;
  const auto* positive = last_seen->get_if<std::uint64_t>();
  // The bound is checked before the cast, since a larger value, such as 2^63, would turn negative.
  if (positive == nullptr ||
      *positive > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return 0;
  }
  return static_cast<std::int64_t>(*positive);
}

}  // namespace

PeerPresence read_peer_presence(const wire::Value& answer, const Clock& clock) {
  if (online_member(answer)) return {true, "в сети"};
  const std::int64_t last_seen = last_seen_member(answer);
  if (last_seen <= 0) return {false, "не в сети"};
  return {false, "был(а) в сети " + relative_time_text(last_seen, clock)};
}

}  // namespace zb::backend
