#pragma once

// The clock of a call's signalling loop: every 100 ms it looks at the peer connection, the
// time since the session began, the server's liveness and the local mute state. The tick is a
// function of the loop's timing state, what it reads of the call and the monotonic instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zb::call {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kTickPeriod = 100ms;
inline constexpr std::chrono::nanoseconds kReadyRepeat = 1s;
inline constexpr std::chrono::nanoseconds kSetupLimit = 60s;
inline constexpr std::chrono::nanoseconds kConnectionLossLimit = 15s;
inline constexpr std::chrono::nanoseconds kServerSilenceLimit = 45s;
inline constexpr std::chrono::nanoseconds kPingPeriod = 15s;

inline constexpr std::string_view kSetupTimedOut = "Не удалось установить звонок за 60 секунд";
inline constexpr std::string_view kConnectionLost = "Соединение потеряно. Позвоните ещё раз";
inline constexpr std::string_view kServerSilent = "Потеряна связь с сервером звонков";

// What the tick keeps between its runs; instants on the monotonic clock, in nanoseconds.
struct TickState {
  bool last_sent_muted = false;
  bool ever_connected = false;
  std::optional<std::int64_t> lost_since;
  std::int64_t next_ready_at = 0;
  std::int64_t next_ping_at = 0;
  std::int64_t last_server_traffic = 0;

  // The state of a loop that starts at `loop_start` with the microphone muted or not.
  static TickState starting(std::int64_t loop_start, bool local_muted);
};

// What the tick reads of the call.
struct TickView {
  bool answerer = false;
  bool remote_description_set = false;
  bool peer_connected = false;
  bool local_muted = false;
  std::int64_t session_started_at = 0;
};

// What the loop is to do after a tick.
struct TickActions {
  // The call ends with this text; nothing else is to be done.
  std::optional<std::string_view> failure;
  // Offer a "ready" to the peer, dropping it when the queue is full.
  bool offer_ready = false;
  // Write a ping; on success the loop sets `next_ping_at` to the tick's instant + kPingPeriod.
  bool ping = false;
  // Offer a "media_state" with this "muted", dropping it when the queue is full.
  std::optional<bool> announce_muted;
};

// One tick at `now`, in this order: the connection watch (a connection down for
// kConnectionLossLimit after it was up, or never up kSetupLimit after the session began, ends
// the call), the answerer's "ready" every second until the remote description is set, the
// server's silence, the ping when it is due, and the mute announcement when the microphone's
// state differs from the one last sent. Every limit is reached at its exact value.
TickActions signalling_tick(TickState& state, const TickView& view, std::int64_t now);

}  // namespace zb::call
