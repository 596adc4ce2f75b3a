#pragma once

// The session description model: what the parser reads from the peer's text and what the
// writer turns into text. Attributes that the model does not name are kept in
// `other_attributes` (and lines of the types i=, u=, e=, p=, b=, z=, k=, r= in `other_lines`),
// so that nothing of a description is lost between reading and writing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::webrtc::sdp {

// Bounds of a description read from text.
inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxMediaSections = 16;
inline constexpr std::size_t kMaxCandidateLines = 256;

enum class Setup : std::uint8_t { Active, Passive, Actpass, Holdconn };
enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

// One line whose type the model does not name: its letter and the text after "=".
struct OtherLine {
  char type = 0;
  std::string value;
  friend bool operator==(const OtherLine&, const OtherLine&) = default;
};

// An "a=" line the model does not name: "a=name" or "a=name:value".
struct Attribute {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Origin {
  std::string username = "-";
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Timing {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  friend bool operator==(const Timing&, const Timing&) = default;
};

struct Connection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  friend bool operator==(const Connection&, const Connection&) = default;
};

// "a=fingerprint:<algorithm> <hex groups>": the algorithm in lower case and the digest bytes.
struct Fingerprint {
  std::string algorithm;
  std::vector<std::uint8_t> value;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The transport attributes that may stand at session level or in a media section.
struct TransportAttributes {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  friend bool operator==(const TransportAttributes&, const TransportAttributes&) = default;
};

struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written, e.g. "opus"
  std::uint32_t clock_rate = 0;
  std::optional<std::uint16_t> channels;
  friend bool operator==(const RtpMap&, const RtpMap&) = default;
};

struct Fmtp {
  std::uint8_t payload_type = 0;
  std::string parameters;
  friend bool operator==(const Fmtp&, const Fmtp&) = default;
};

// "a=rtcp-fb:<pt or *> <type>[ <parameter>]"; no payload type stands for "*".
struct RtcpFeedback {
  std::optional<std::uint8_t> payload_type;
  std::string type;
  std::string parameter;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// "a=extmap:<id>[/<direction>] <uri>[ <attributes>]".
struct ExtMap {
  std::uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
  friend bool operator==(const ExtMap&, const ExtMap&) = default;
};

// "a=msid:<stream id>[ <track id>]".
struct Msid {
  std::string stream_id;
  std::string track_id;
  friend bool operator==(const Msid&, const Msid&) = default;
};

// "a=ssrc:<ssrc> <attribute>[:<value>]", e.g. "cname:...".
struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string attribute;
  std::optional<std::string> value;
  friend bool operator==(const SsrcAttribute&, const SsrcAttribute&) = default;
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application", ...
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::vector<OtherLine> other_lines;
  std::optional<Connection> connection;
  std::optional<std::string> mid;
  std::optional<Direction> direction;
  bool rtcp_mux = false;
  TransportAttributes transport;
  std::vector<ExtMap> extmaps;
  std::vector<RtpMap> rtpmaps;
  std::vector<Fmtp> fmtps;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<Msid> msids;
  std::vector<SsrcAttribute> ssrcs;
  std::vector<std::string> candidates;  // the attribute text after "candidate:"
  bool end_of_candidates = false;
  std::vector<Attribute> other_attributes;
  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct Session {
  std::uint8_t version = 0;
  Origin origin;
  std::string name = "-";
  std::vector<OtherLine> other_lines;
  std::optional<Connection> connection;
  Timing timing;
  std::optional<std::vector<std::string>> bundle_group;  // the mids of "a=group:BUNDLE"
  std::optional<std::string> msid_semantic;              // e.g. "WMS zembrik"
  TransportAttributes transport;
  std::vector<Attribute> other_attributes;
  std::vector<MediaSection> media;
  friend bool operator==(const Session&, const Session&) = default;
};

// Whether the protocol of an m= line carries RTP, whose formats are payload types.
bool is_rtp_protocol(std::string_view protocol);

}  // namespace zb::webrtc::sdp
