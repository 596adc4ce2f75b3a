#pragma once

// The server's forms of the call records: the client's outgoing call signal read (the client
// only writes it), the envelope that relays it written (the client only reads that), and the
// ICE configuration reply written with absent credentials left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::devserver {

// wire::OutgoingRtcSignal, as a device sends it on /v2/ws. A sender a client writes is skipped.
struct IncomingCallSignal {
  std::string type;
  std::uint8_t version = 0;
  Uuid call_id;
  Uuid conversation_id;
  Uuid target_device_id;
  wire::RtcSignalPayload payload;

  friend bool operator==(const IncomingCallSignal&, const IncomingCallSignal&) = default;
  static constexpr auto wire() {
    using S = IncomingCallSignal;
    return wire::record<S>("OutgoingRtcSignal", wire::required("type", &S::type),
                           wire::required("version", &S::version),
                           wire::required("call_id", &S::call_id),
                           wire::required("conversation_id", &S::conversation_id),
                           wire::required("target_device_id", &S::target_device_id),
                           wire::required("payload", &S::payload));
  }
};

// wire::RtcSignalEnvelope, as the target device receives it.
struct RelayedCallSignal {
  std::string type;
  std::uint8_t version = 0;
  Uuid call_id;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid target_device_id;
  wire::RtcSignalPayload payload;

  friend bool operator==(const RelayedCallSignal&, const RelayedCallSignal&) = default;
  static constexpr auto wire() {
    using S = RelayedCallSignal;
    return wire::record<S>("RtcSignalEnvelope", wire::required("type", &S::type),
                           wire::required("version", &S::version),
                           wire::required("call_id", &S::call_id),
                           wire::required("conversation_id", &S::conversation_id),
                           wire::required("sender_device_id", &S::sender_device_id),
                           wire::required("target_device_id", &S::target_device_id),
                           wire::required("payload", &S::payload));
  }
};

// wire::IceServer inside wire::IceConfigResponse.
struct IceServerReply {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServerReply&, const IceServerReply&) = default;
  static constexpr auto wire() {
    using S = IceServerReply;
    return wire::record<S>(
        "IceServer", wire::required("urls", &S::urls),
        wire::optional("username", &S::username, wire::Emit::omit_if_absent),
        wire::optional("credential", &S::credential, wire::Emit::omit_if_absent));
  }
};

struct IceConfigReply {
  std::vector<IceServerReply> ice_servers;
  std::uint64_t ttl_seconds = 0;

  friend bool operator==(const IceConfigReply&, const IceConfigReply&) = default;
  static constexpr auto wire() {
    return wire::record<IceConfigReply>(
        "IceConfigResponse", wire::required("ice_servers", &IceConfigReply::ice_servers),
        wire::required("ttl_seconds", &IceConfigReply::ttl_seconds));
  }
};

}  // namespace zb::devserver
