/*
 * Turns a session description into SDP text by appending lines to one string. write_sdp() drives a
 * Writer from the session lines through each media section, and the order of its calls is the
 * order of the lines in the text. Lines end up in one of the two line() overloads, which add the
 * type letter and the CRLF. Absent optional values produce no line. The *_text functions give the
 * spelling of fingerprints, setup roles and directions.
 */
#include "sdp/sdp_writer.hpp"

#include <fmt/format.h>

#include <iterator>

namespace zb::webrtc::sdp {
namespace {

class Writer {
 public:
  // Moves the text out, so it has to be the last call on a writer.
  std::string take() { return std::move(out_); }

  // Copies the value as it stands. A session name that contains braces comes through here and is
  // not read as a format string.
  void line(char type, std::string_view value) {
    out_ += type;
    out_ += '=';
    out_ += value;
    out_ += "\r\n";
  }
  // Formats straight into the buffer: type 't' with "{} {}" and two zeros appends "t=0 0" and
  // CRLF.
  template <class... Args>
  void line(char type, fmt::format_string<Args...> format, Args&&... args) {
    out_ += type;
    out_ += '=';
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
    out_ += "\r\n";
  }
  void attribute(std::string_view name) { line('a', name); }
  void attribute(std::string_view name, std::string_view value) { line('a', "{}:{}", name, value); }

  // The kept lines whose type is one of `types`, in their order.
  void other_lines(const std::vector<OtherLine>& lines, std::string_view types) {
    // A kept line reaches the text only if some call names its type letter. The callers split the
    // letters over several calls so that c= and t= can go between them.
    for (const auto& kept : lines) {
      if (types.find(kept.type) != std::string_view::npos) line(kept.type, kept.value);
    }
  }
  void connection(const std::optional<Connection>& connection) {
    if (connection) {
      line('c', "{} {} {}", connection->net_type, connection->addr_type, connection->address);
    }
  }
  // Serves both levels: the session and each media section write just the values they hold
  // themselves, and nothing is inherited or merged here.
  void transport(const TransportAttributes& transport) {
    if (transport.ice_ufrag) attribute("ice-ufrag", *transport.ice_ufrag);
    if (transport.ice_pwd) attribute("ice-pwd", *transport.ice_pwd);
    // Without this test an empty list would leave a bare "a=ice-options:" line.
    if (!transport.ice_options.empty()) {
      attribute("ice-options", fmt::format("{}", fmt::join(transport.ice_options, " ")));
    }
    for (const auto& fingerprint : transport.fingerprints) {
      attribute("fingerprint", fingerprint_text(fingerprint));
    }
    if (transport.setup) attribute("setup", setup_text(*transport.setup));
  }
  void kept_attributes(const std::vector<Attribute>& attributes) {
    for (const auto& kept : attributes) {
      // An absent value and an empty one differ: the first gives "a=name", the second "a=name:".
      if (kept.value) {
        attribute(kept.name, *kept.value);
      } else {
        attribute(kept.name);
      }
    }
  }

  void media(const MediaSection& section) {
    line('m', "{} {} {} {}", section.kind, section.port, section.protocol,
         fmt::join(section.formats, " "));
    // The i= line belongs before c=, and b= and k= after it, hence two passes over the same kept
    // lines.
    other_lines(section.other_lines, "i");
    connection(section.connection);
    other_lines(section.other_lines, "bk");
    if (section.mid) attribute("mid", *section.mid);
    transport(section.transport);
    for (const auto& extmap : section.extmaps) {
      // Builds "id[/direction] uri[ attributes]", for example "3/sendonly" followed by a space and
      // the URI. The parentheses are needed because += groups from the right.
      std::string value = std::to_string(extmap.id);
      if (extmap.direction) (value += '/') += direction_text(*extmap.direction);
      (value += ' ') += extmap.uri;
      if (!extmap.attributes.empty()) (value += ' ') += extmap.attributes;
      attribute("extmap", value);
    }
    if (section.direction) attribute(direction_text(*section.direction));
    for (const auto& msid : section.msids) {
      // A stream without a track id is written alone, with no trailing space.
      attribute("msid", msid.track_id.empty()
                            ? msid.stream_id
                            : fmt::format("{} {}", msid.stream_id, msid.track_id));
    }
    if (section.rtcp_mux) attribute("rtcp-mux");
    // Walking the formats groups each payload type's lines in the order of the m= line. An rtpmap,
    // fmtp or numbered rtcp-fb whose payload type is not among the formats is not written.
    for (const auto& format : section.formats) payload_type_attributes(section, format);
    // Feedback without a payload type applies to all formats; payload_type_attributes() passes
    // over it, so it is written once here.
    for (const auto& feedback : section.rtcp_feedback) {
      if (!feedback.payload_type) rtcp_feedback("*", feedback);
    }
    for (const auto& ssrc : section.ssrcs) {
      attribute("ssrc", ssrc.value ? fmt::format("{} {}:{}", ssrc.ssrc, ssrc.attribute, *ssrc.value)
                                   : fmt::format("{} {}", ssrc.ssrc, ssrc.attribute));
    }
    kept_attributes(section.other_attributes);
    for (const auto& candidate : section.candidates) attribute("candidate", candidate);
    if (section.end_of_candidates) attribute("end-of-candidates");
  }

  // The rtpmap, fmtp and rtcp-fb lines of one payload type of the m= line.
  void payload_type_attributes(const MediaSection& section, std::string_view format) {
    // Formats are text while payload types are numbers, so they are compared as decimal text: 96
    // matches "96" but not "096", and a format that is not a number matches nothing.
    const auto is_format = [format](std::uint8_t pt) { return std::to_string(pt) == format; };
    for (const auto& rtpmap : section.rtpmaps) {
      if (!is_format(rtpmap.payload_type)) continue;
      // The channel count is written only when present: "111 opus/48000/2" against "0 PCMU/8000".
      if (rtpmap.channels) {
        attribute("rtpmap", fmt::format("{} {}/{}/{}", rtpmap.payload_type, rtpmap.encoding,
                                        rtpmap.clock_rate, *rtpmap.channels));
      } else {
        attribute("rtpmap",
                  fmt::format("{} {}/{}", rtpmap.payload_type, rtpmap.encoding, rtpmap.clock_rate));
      }
    }
    for (const auto& fmtp : section.fmtps) {
      if (is_format(fmtp.payload_type)) {
        attribute("fmtp", fmt::format("{} {}", fmtp.payload_type, fmtp.parameters));
      }
    }
    for (const auto& feedback : section.rtcp_feedback) {
      if (feedback.payload_type && is_format(*feedback.payload_type)) {
        rtcp_feedback(format, feedback);
      }
    }
  }

  // Takes the payload type as text so that "*" and a number share one path, as in "* nack pli" and
  // "111 transport-cc".
  void rtcp_feedback(std::string_view payload_type, const RtcpFeedback& feedback) {
    attribute("rtcp-fb",
              feedback.parameter.empty()
                  ? fmt::format("{} {}", payload_type, feedback.type)
                  : fmt::format("{} {} {}", payload_type, feedback.type, feedback.parameter));
  }

 private:
  std::string out_;
};

}  // namespace

std::string fingerprint_text(const Fingerprint& fingerprint) {
  // The format spec applies to each joined byte and pads it to two digits, so the bytes 10 and 255
  // become "0A:FF".
  return fmt::format("{} {:02X}", fingerprint.algorithm, fmt::join(fingerprint.value, ":"));
}

std::string_view setup_text(Setup setup) {
  switch (setup) {
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
    case Setup::Actpass:
      return "actpass";
    case Setup::Holdconn:
      return "holdconn";
  }
  // Reached only by a value outside the enumerators; each named one returns above.
  return "actpass";
}

std::string_view direction_text(Direction direction) {
  switch (direction) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "sendrecv";
}

std::string write_sdp(const Session& session) {
  Writer writer;
  writer.line('v', "{}", session.version);
  const Origin& origin = session.origin;
  writer.line('o', "{} {} {} {} {} {}", origin.username, origin.session_id, origin.session_version,
              origin.net_type, origin.addr_type, origin.address);
  writer.line('s', session.name);
  // The letters are split around c=, b= and t= to keep the session order: i, u, e, p, then c, b,
  // t, then r, z, k.
  writer.other_lines(session.other_lines, "iuep");
  writer.connection(session.connection);
  writer.other_lines(session.other_lines, "b");
  writer.line('t', "{} {}", session.timing.start, session.timing.stop);
  writer.other_lines(session.other_lines, "rzk");
  // A group that is present but empty still gives "a=group:BUNDLE"; an absent group gives no line.
  if (session.bundle_group) {
    writer.attribute("group",
                     session.bundle_group->empty()
                         ? std::string("BUNDLE")
                         : fmt::format("BUNDLE {}", fmt::join(*session.bundle_group, " ")));
  }
  if (session.msid_semantic) writer.attribute("msid-semantic", *session.msid_semantic);
  writer.transport(session.transport);
  writer.kept_attributes(session.other_attributes);
  for (const auto& section : session.media) writer.media(section);
  return writer.take();
}

}  // namespace zb::webrtc::sdp
