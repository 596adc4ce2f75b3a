/*
 * Turns SDP text into a Session in one pass and stops at the first faulty line, reporting that
 * line's number. Each line is checked and split by read_line, then handled according to the
 * parser's phase, which enforces the order v=, o=, s=, t=, m=. Helpers return a bare Fault and the
 * run loop adds the position. Lines after an m= line apply to the section pushed last. Rules that
 * need the whole description, such as BUNDLE mids and the transport attributes of audio sections,
 * are checked once the text has ended.
 */
#include "sdp/sdp_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>

#include "candidate/candidate_text.hpp"
#include "webrtc_error.hpp"
#include "zb/base/utf8.hpp"

namespace zb::webrtc::sdp {
namespace {

using Fault = WebrtcFault;

// A fault found in one line; the parser adds the line number.
using LineStatus = std::expected<void, Fault>;
template <class T>
using LineResult = std::expected<T, Fault>;

// The pieces of `text` between single blanks; runs of blanks count as one.
std::vector<std::string_view> fields(std::string_view text) {
  // The pieces are views into `text` and are never empty, so a text of blanks alone gives an empty
  // vector. Tabs do not separate.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The first field of `text` and what follows it, blanks around the rest removed.
std::pair<std::string_view, std::string_view> first_and_rest(std::string_view text) {
  // Unlike fields(), a leading blank is not skipped: " 96 x" gives an empty first field, which the
  // callers then refuse as a payload type, id or SSRC.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(blank);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  // When only blanks followed, `rest` is already empty here and npos + 1 wraps to 0, so nothing is
  // removed.
  rest.remove_suffix(rest.size() - (rest.find_last_not_of(' ') + 1));
  return {text.substr(0, blank), rest};
}

// A decimal of ASCII digits only. nullopt for no digits or any other character; `too_large`
// set when the digits exceed T.
template <class T>
std::optional<T> decimal(std::string_view text, bool* too_large = nullptr) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  // With only digits left, from_chars reads to the end or overflows, so `end` needs no check.
  // Leading zeros are accepted: "007" gives 7.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) {
    if (too_large) *too_large = error == std::errc::result_out_of_range;
    return std::nullopt;
  }
  return value;
}

// Bytes of 0x80 and above fail whether char is signed (negative, below 0x20) or unsigned (above
// 0x7F), so tokens are pure ASCII.
bool is_token_char(char c) {
  // RFC 8866's token-char: visible ASCII except the separators it names.
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]";
  return c > 0x20 && c < 0x7F && kSeparators.find(c) == std::string_view::npos;
}
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}
// A protocol of an m= line: tokens joined by "/", "UDP/TLS/RTP/SAVPF".
bool is_protocol(std::string_view text) {
  // Each round checks one piece; a doubled, leading or trailing slash leaves an empty piece, which
  // is_token refuses.
  while (true) {
    const std::size_t slash = std::min(text.find('/'), text.size());
    if (!is_token(text.substr(0, slash))) return false;
    if (slash == text.size()) return true;
    text.remove_prefix(slash + 1);
  }
}
// The ice-char set of the ICE attributes: letters, digits, "+" and "/".
bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
// Only blanks and tabs are tested because read_line has already refused the other control
// characters; non-ASCII text passes.
bool is_visible(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c != ' ' && c != '\t'; });
}

std::optional<std::uint8_t> payload_type(std::string_view text) {
  // Comparing with the number written back refuses leading zeros: "096" parses as 96 but is not
  // "96". A payload type thus has one spelling, and listed_payload_type can match formats as text.
  const auto value = decimal<unsigned>(text);
  if (!value || *value > 127 || std::to_string(*value) != text) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<Setup> setup_value(std::string_view text) {
  if (text == "active") return Setup::Active;
  if (text == "passive") return Setup::Passive;
  if (text == "actpass") return Setup::Actpass;
  if (text == "holdconn") return Setup::Holdconn;
  return std::nullopt;
}

// Serves both as the test for a direction attribute's name in media_attribute and as the reader of
// the direction in an extmap id.
std::optional<Direction> direction_value(std::string_view text) {
  if (text == "sendrecv") return Direction::SendRecv;
  if (text == "sendonly") return Direction::SendOnly;
  if (text == "recvonly") return Direction::RecvOnly;
  if (text == "inactive") return Direction::Inactive;
  return std::nullopt;
}

// The digest size of the hash functions of RFC 8122's registry; 0 for one it does not list.
std::size_t digest_size(std::string_view algorithm) {
  // Names are in lower case; read_fingerprint lowers the algorithm before it asks.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 7> kSizes{{
      {"sha-1", 20},
      {"sha-224", 28},
      {"sha-256", 32},
      {"sha-384", 48},
      {"sha-512", 64},
      {"md5", 16},
      {"md2", 16},
  }};
  for (const auto& [name, size] : kSizes) {
    if (name == algorithm) return size;
  }
  return 0;
}

// Gives -1 for a character that is not hex; the caller must test for it before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects exactly two fields, the algorithm and its colon-separated groups of two hex digits, in
// either case.
LineResult<Fingerprint> read_fingerprint(std::string_view value) {
  const auto parts = fields(value);
  if (parts.size() != 2 || !is_token(parts[0])) return std::unexpected(Fault::MalformedFingerprint);
  Fingerprint fingerprint;
  fingerprint.algorithm.reserve(parts[0].size());
  for (const char c : parts[0]) {
    fingerprint.algorithm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  std::string_view groups = parts[1];
  while (true) {
    // The last group has no colon after it; min() turns npos into the length, which also ends the
    // loop below.
    const std::size_t colon = std::min(groups.find(':'), groups.size());
    const std::string_view group = groups.substr(0, colon);
    if (group.size() != 2 || hex_digit(group[0]) < 0 || hex_digit(group[1]) < 0) {
      return std::unexpected(Fault::FingerprintNotHex);
    }
    // For example, "4A" becomes 4 * 16 + 10 = 74.
    fingerprint.value.push_back(
        static_cast<std::uint8_t>(hex_digit(group[0]) * 16 + hex_digit(group[1])));
    // Stops at the largest digest in the table, which also bounds algorithms the table does not
    // list.
    if (fingerprint.value.size() > 64) return std::unexpected(Fault::FingerprintLength);
    if (colon == groups.size()) break;
    groups.remove_prefix(colon + 1);
  }
  // An unlisted algorithm gives 0 and is kept with any length from 1 to 64 bytes; a listed one
  // must match exactly, so sha-256 needs 32 groups.
  const std::size_t expected = digest_size(fingerprint.algorithm);
  if (expected != 0 && fingerprint.value.size() != expected) {
    return std::unexpected(Fault::FingerprintLength);
  }
  return fingerprint;
}

// The address itself is not checked beyond being a single field, so a host name passes.
LineResult<Connection> read_connection(std::string_view value) {
  const auto parts = fields(value);
  if (parts.size() != 3 || parts[0] != "IN" || (parts[1] != "IP4" && parts[1] != "IP6")) {
    return std::unexpected(Fault::MalformedConnection);
  }
  return Connection{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// Transport attributes, common to both levels. Returns false when `name` is not one of them.
LineResult<bool> read_transport_attribute(std::string_view name,
                                          std::optional<std::string_view> value,
                                          TransportAttributes& transport) {
  // Shared by the user fragment and the password, which differ in length limits, fault and
  // destination. The bounds are inclusive.
  const auto ice_text = [&](std::size_t min, std::size_t max, Fault fault,
                            std::optional<std::string>& slot) -> LineResult<bool> {
    // Tested before the value, so a second line is reported as repeated even when it is also
    // malformed. The slot belongs to one level: the session and a section may each have their own.
    if (slot) return std::unexpected(Fault::RepeatedAttribute);
    if (!value || value->size() < min || value->size() > max ||
        !std::all_of(value->begin(), value->end(), is_ice_char)) {
      return std::unexpected(fault);
    }
    slot = std::string(*value);
    return true;
  };
  if (name == "ice-ufrag") return ice_text(4, 256, Fault::MalformedIceUfrag, transport.ice_ufrag);
  if (name == "ice-pwd") return ice_text(22, 256, Fault::MalformedIcePwd, transport.ice_pwd);
  // Options from several lines add up instead of counting as repeated.
  if (name == "ice-options") {
    const auto options = value ? fields(*value) : std::vector<std::string_view>{};
    if (options.empty() || !std::all_of(options.begin(), options.end(), is_token)) {
      return std::unexpected(Fault::MalformedIceOptions);
    }
    for (const auto option : options) transport.ice_options.emplace_back(option);
    return true;
  }
  if (name == "fingerprint") {
    if (!value) return std::unexpected(Fault::MalformedFingerprint);
    auto fingerprint = read_fingerprint(*value);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // Several fingerprints may stand at one level; each is appended in the order read.
    transport.fingerprints.push_back(std::move(*fingerprint));
    return true;
  }
  if (name == "setup") {
    if (transport.setup) return std::unexpected(Fault::RepeatedAttribute);
    const auto setup = value ? setup_value(*value) : std::nullopt;
    if (!setup) return std::unexpected(Fault::UnknownSetup);
    transport.setup = setup;
    return true;
  }
  return false;
}

bool is_valid_mid(std::string_view mid) {
  // Used for a=mid and for the members of a BUNDLE group, so both sides of the comparison in
  // finish() obey the same rule.
  return mid.size() <= 32 && is_token(mid);
}

// One line split into its type letter and value, after the checks that hold for every line.
struct Line {
  char type = 0;
  // A view into the caller's text; whatever goes into the Session is copied to a string.
  std::string_view value;
};

LineResult<Line> read_line(std::string_view text) {
  // Checked first, so that the scans below run over a bounded length.
  if (text.size() > kMaxLineBytes) return std::unexpected(Fault::LineTooLong);
  if (text.empty()) return std::unexpected(Fault::EmptyLine);
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, UTF-8 bytes of 0x80 and above would be negative where char is signed
        // and be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
      })) {
    return std::unexpected(Fault::ControlCharacter);
  }
  if (!is_valid_utf8(text)) return std::unexpected(Fault::InvalidUtf8);
  // The value may be empty: "s=" passes here and gives an empty session name.
  if (text.size() < 2 || text[0] < 'a' || text[0] > 'z' || text[1] != '=') {
    return std::unexpected(Fault::MalformedLine);
  }
  return Line{text[0], text.substr(2)};
}

// Holds the state of one description. finish() moves session_ out and the phase only advances, so
// an instance serves for one run.
class Parser {
 public:
  Result<Session> run(std::string_view text) {
    if (text.size() > kMaxTextBytes) {
      // Reports the line in which the limit falls: one more than the newlines among the first
      // kMaxTextBytes bytes.
      const auto head = text.substr(0, kMaxTextBytes);
      return std::unexpected(
          sdp_error(1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')),
                    Fault::TextTooLong));
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t newline = std::min(text.find('\n', pos), text.size());
      std::string_view raw = text.substr(pos, newline - pos);
      // A carriage return is dropped only in front of a newline. One that ends the text without a
      // newline stays and is refused as a control character.
      if (newline < text.size() && raw.ends_with('\r')) raw.remove_suffix(1);
      // A final newline puts `pos` at the end of the text and stops the loop, so it does not count
      // as an empty line; an empty line elsewhere is a fault. Without a final newline `pos` passes
      // the end, which stops the loop too.
      pos = newline + 1;
      // Raised before the line is handled, so that numbers start at 1 and handlers that store
      // line_number_ record their own line.
      ++line_number_;
      if (auto status = handle(raw); !status) {
        return std::unexpected(sdp_error(line_number_, status.error()));
      }
    }
    return finish();
  }

 private:
  // The first three phases accept exactly one line type each; the later ones accept a set of
  // types. The phase never goes back, so no session-level line can follow the first m= line.
  enum class Phase { Version, Origin, Name, BeforeTiming, AfterTiming, Media };

  LineStatus handle(std::string_view raw) {
    const auto line = read_line(raw);
    if (!line) return std::unexpected(line.error());
    const std::string_view value = line->value;
    switch (phase_) {
      case Phase::Version:
        if (line->type != 'v') return std::unexpected(Fault::MissingVersion);
        if (value != "0") return std::unexpected(Fault::UnsupportedVersion);
        phase_ = Phase::Origin;
        return {};
      case Phase::Origin:
        if (line->type != 'o') return std::unexpected(Fault::MissingOrigin);
        // Moving on before the value is read does no harm: a fault in it ends the run.
        phase_ = Phase::Name;
        return read_origin(value);
      case Phase::Name:
        if (line->type != 's') return std::unexpected(Fault::MissingName);
        session_.name = std::string(value);
        phase_ = Phase::BeforeTiming;
        return {};
      case Phase::BeforeTiming:
        return session_line_before_timing(*line);
      case Phase::AfterTiming:
        return session_line_after_timing(*line);
      case Phase::Media:
        return media_line(*line);
    }
    return {};
  }

  LineStatus read_origin(std::string_view value) {
    // The fields are user name, session id, session version, network type, address type and
    // address. Both numbers must fit in 64 bits. The user name is kept as it stands, and the two
    // types may be any token, whereas a c= line accepts only IN with IP4 or IP6.
    const auto parts = fields(value);
    if (parts.size() != 6) return std::unexpected(Fault::MalformedOrigin);
    const auto id = decimal<std::uint64_t>(parts[1]);
    const auto version = decimal<std::uint64_t>(parts[2]);
    if (!id || !version || !is_token(parts[3]) || !is_token(parts[4]) || !is_visible(parts[5])) {
      return std::unexpected(Fault::MalformedOrigin);
    }
    session_.origin =
        Origin{std::string(parts[0]), *id, *version, std::string(parts[3]), std::string(parts[4]),
               std::string(parts[5])};
    return {};
  }

  // These lines may come in any order among themselves, and all but c= may repeat; the t= line
  // ends the phase.
  LineStatus session_line_before_timing(const Line& line) {
    switch (line.type) {
      case 'i':
      case 'u':
      case 'e':
      case 'p':
      case 'b':
        session_.other_lines.push_back({line.type, std::string(line.value)});
        return {};
      case 'c': {
        if (session_.connection) return std::unexpected(Fault::RepeatedAttribute);
        auto connection = read_connection(line.value);
        if (!connection) return std::unexpected(connection.error());
        session_.connection = std::move(*connection);
        return {};
      }
      case 't': {
        const auto parts = fields(line.value);
        // The size is tested in each expression because it guards the index; any other number of
        // fields ends in MalformedTiming.
        const auto start = parts.size() == 2 ? decimal<std::uint64_t>(parts[0]) : std::nullopt;
        const auto stop = parts.size() == 2 ? decimal<std::uint64_t>(parts[1]) : std::nullopt;
        if (!start || !stop) return std::unexpected(Fault::MalformedTiming);
        session_.timing = Timing{*start, *stop};
        phase_ = Phase::AfterTiming;
        return {};
      }
      // These types are legal only after t=, so meeting one here means that the t= line was left
      // out.
      case 'r':
      case 'z':
      case 'k':
      case 'a':
      case 'm':
        return std::unexpected(Fault::MissingTiming);
      default:
        return unknown_or_misplaced(line.type);
    }
  }

  LineStatus session_line_after_timing(const Line& line) {
    switch (line.type) {
      case 'r':
      case 'z':
      case 'k':
        session_.other_lines.push_back({line.type, std::string(line.value)});
        return {};
      // The model has room for one Timing, so a second t= line is refused rather than overwriting
      // the first.
      case 't':
        return std::unexpected(Fault::RepeatedTiming);
      case 'a':
        return session_attribute(line.value);
      case 'm':
        // From here on every line goes to media_line, which handles further m= lines itself.
        phase_ = Phase::Media;
        return start_media(line.value);
      default:
        return unknown_or_misplaced(line.type);
    }
  }

  static LineStatus unknown_or_misplaced(char type) {
    // Separates a letter SDP does not have, such as "q", from a known one in the wrong place, such
    // as a second v= or a t= inside a media section.
    static constexpr std::string_view kKnown = "vosiuepcbtrzkam";
    return std::unexpected(kKnown.find(type) == std::string_view::npos ? Fault::UnknownLineType
                                                                       : Fault::MisplacedLine);
  }

  struct AttributeText {
    std::string_view name;
    // No value for "a=name", an empty one for "a=name:"; the flag attributes refuse both a text
    // and an empty value.
    std::optional<std::string_view> value;
  };
  static LineResult<AttributeText> split_attribute(std::string_view text) {
    // Only the first colon splits, so a value may contain colons. Without one, npos makes the
    // whole text the name.
    const std::size_t colon = text.find(':');
    AttributeText attribute{text.substr(0, colon), std::nullopt};
    if (colon != std::string_view::npos) attribute.value = text.substr(colon + 1);
    if (!is_token(attribute.name)) return std::unexpected(Fault::MalformedAttribute);
    return attribute;
  }

  LineStatus session_attribute(std::string_view text) {
    const auto attribute = split_attribute(text);
    if (!attribute) return std::unexpected(attribute.error());
    const auto [name, value] = *attribute;
    // Tried first at both levels, so the session and its sections read these attributes by the
    // same rules.
    const auto transport = read_transport_attribute(name, value, session_.transport);
    if (!transport) return std::unexpected(transport.error());
    if (*transport) return {};
    if (name == "group") {
      const auto parts = value ? fields(*value) : std::vector<std::string_view>{};
      if (parts.empty() || !is_token(parts[0])) return std::unexpected(Fault::MalformedGroup);
      // Other group semantics fall through and are kept among the unnamed attributes, and they may
      // repeat.
      if (parts[0] == "BUNDLE") {
        if (session_.bundle_group) return std::unexpected(Fault::RepeatedBundleGroup);
        // The mids cannot be matched yet, because the media sections come later; finish() does it
        // and blames the line saved in bundle_line_. A group without mids is stored as an empty
        // list, which differs from no group.
        std::vector<std::string> mids;
        for (std::size_t i = 1; i < parts.size(); ++i) {
          if (!is_valid_mid(parts[i])) return std::unexpected(Fault::MalformedGroup);
          mids.emplace_back(parts[i]);
        }
        session_.bundle_group = std::move(mids);
        bundle_line_ = line_number_;
        return {};
      }
    }
    if (name == "msid-semantic") {
      if (session_.msid_semantic) return std::unexpected(Fault::RepeatedAttribute);
      const auto parts = value ? fields(*value) : std::vector<std::string_view>{};
      if (parts.empty()) return std::unexpected(Fault::MalformedAttribute);
      // Joining the fields again normalises the blanks: " WMS  a" is stored as "WMS a".
      std::string joined(parts[0]);
      for (std::size_t i = 1; i < parts.size(); ++i) (joined += ' ') += parts[i];
      session_.msid_semantic = std::move(joined);
      return {};
    }
    // A direction attribute at session level also ends here: it is kept as text and not applied to
    // the media sections.
    keep_attribute(name, value, session_.other_attributes);
    return {};
  }

  static void keep_attribute(std::string_view name, std::optional<std::string_view> value,
                             std::vector<Attribute>& into) {
    // Keeps the difference between a missing value and an empty one, so that a writer can tell
    // "a=x" from "a=x:".
    into.push_back({std::string(name), value ? std::optional<std::string>(*value) : std::nullopt});
  }

  // Reached from the first m= line and from each later one. The section is built apart and pushed
  // only when the whole line has passed.
  LineStatus start_media(std::string_view value) {
    if (session_.media.size() == kMaxMediaSections) {
      return std::unexpected(Fault::TooManyMediaSections);
    }
    const auto parts = fields(value);
    if (parts.size() < 4 || !is_token(parts[0]) || !is_protocol(parts[2])) {
      return std::unexpected(Fault::MalformedMediaLine);
    }
    // The "<port>/<count>" form gets its own fault; left to decimal() it would be reported as an
    // invalid port.
    if (parts[1].find('/') != std::string_view::npos) {
      return std::unexpected(Fault::PortCountUnsupported);
    }
    bool too_large = false;
    // Parsed in 64 bits with an overflow flag to tell a number that is too big from text that is
    // no number: "70000" and a 30-digit value are above range, while "9x" is invalid.
    const auto port = decimal<std::uint64_t>(parts[1], &too_large);
    if (too_large || (port && *port > 65535)) return std::unexpected(Fault::PortAboveRange);
    if (!port) return std::unexpected(Fault::InvalidPort);
    MediaSection section;
    section.kind = std::string(parts[0]);
    section.port = static_cast<std::uint16_t>(*port);
    section.protocol = std::string(parts[2]);
    const bool rtp = is_rtp_protocol(section.protocol);
    for (std::size_t i = 3; i < parts.size(); ++i) {
      if (!is_token(parts[i])) return std::unexpected(Fault::MalformedMediaLine);
      // For RTP each format must be a payload type from 0 to 127; for other protocols any token
      // will do.
      if (rtp && !payload_type(parts[i])) return std::unexpected(Fault::InvalidPayloadType);
      // A repeated format is refused for every protocol, with the payload-type fault even when the
      // format is not a number.
      if (std::find(section.formats.begin(), section.formats.end(), parts[i]) !=
          section.formats.end()) {
        return std::unexpected(Fault::InvalidPayloadType);
      }
      section.formats.emplace_back(parts[i]);
    }
    // media and media_lines_ grow together, so media_lines_[i] is the line of media[i]; finish()
    // relies on this.
    session_.media.push_back(std::move(section));
    media_lines_.push_back(line_number_);
    return {};
  }

  LineStatus media_line(const Line& line) {
    // The list is not empty here: the Media phase goes on only if start_media pushed a section.
    MediaSection& section = session_.media.back();
    switch (line.type) {
      case 'm':
        // Pushing a section may reallocate the list and leave `section` dangling, so nothing may
        // use it after this call.
        return start_media(line.value);
      case 'i':
      case 'b':
      case 'k':
        section.other_lines.push_back({line.type, std::string(line.value)});
        return {};
      case 'c': {
        if (section.connection) return std::unexpected(Fault::RepeatedAttribute);
        auto connection = read_connection(line.value);
        if (!connection) return std::unexpected(connection.error());
        section.connection = std::move(*connection);
        return {};
      }
      case 'a':
        return media_attribute(line.value, section);
      default:
        return unknown_or_misplaced(line.type);
    }
  }

  // A payload type of this section's m= line, or "*" when `wildcard` allows it.
  struct ListedType {
    bool any = false;
    std::uint8_t value = 0;
  };
  static LineResult<ListedType> listed_payload_type(std::string_view text,
                                                    const MediaSection& section, Fault malformed,
                                                    bool wildcard = false) {
    // The 0 is only a filler when `any` is set; callers that pass `wildcard` must look at `any`
    // first.
    if (wildcard && text == "*") return ListedType{true, 0};
    const auto pt = payload_type(text);
    if (!pt) return std::unexpected(malformed);
    // Comparing text is enough, since payload_type accepts a single spelling per number. An
    // attribute for a type absent from the m= line is a fault, not something to ignore.
    if (std::find(section.formats.begin(), section.formats.end(), text) == section.formats.end()) {
      return std::unexpected(Fault::PayloadTypeNotListed);
    }
    return ListedType{false, *pt};
  }

  LineStatus media_attribute(std::string_view text, MediaSection& section) {
    const auto attribute = split_attribute(text);
    if (!attribute) return std::unexpected(attribute.error());
    const auto [name, value] = *attribute;
    const auto transport = read_transport_attribute(name, value, section.transport);
    if (!transport) return std::unexpected(transport.error());
    if (*transport) return {};
    // The attribute's name is the direction itself, so it takes no value, and one section can have
    // only one of the four.
    if (const auto direction = direction_value(name)) {
      if (value) return std::unexpected(Fault::MalformedAttribute);
      if (section.direction) return std::unexpected(Fault::RepeatedDirection);
      section.direction = direction;
      return {};
    }
    // Kept out of the table below because read_mid takes the optional value and treats a missing
    // one itself.
    if (name == "mid") return read_mid(value, section);
    if (name == "rtcp-mux") {
      if (value) return std::unexpected(Fault::MalformedAttribute);
      if (section.rtcp_mux) return std::unexpected(Fault::RepeatedAttribute);
      section.rtcp_mux = true;
      return {};
    }
    if (name == "end-of-candidates") {
      if (value) return std::unexpected(Fault::MalformedAttribute);
      // May be repeated without a fault, unlike rtcp-mux.
      section.end_of_candidates = true;
      return {};
    }
    using Reader = LineStatus (Parser::*)(std::string_view, MediaSection&);
    // Attributes that need a value, each with its reader and the fault for a missing value. A new
    // one needs a method of the Reader signature, an entry here and the array size raised.
    static constexpr std::array<std::tuple<std::string_view, Reader, Fault>, 7> kReaders{{
        {"rtpmap", &Parser::read_rtpmap, Fault::MalformedRtpmap},
        {"fmtp", &Parser::read_fmtp, Fault::MalformedFmtp},
        {"rtcp-fb", &Parser::read_rtcp_fb, Fault::MalformedRtcpFb},
        {"extmap", &Parser::read_extmap, Fault::MalformedExtmap},
        {"msid", &Parser::read_msid, Fault::MalformedMsid},
        {"ssrc", &Parser::read_ssrc, Fault::MalformedSsrc},
        {"candidate", &Parser::read_candidate, Fault::MalformedCandidate},
    }};
    for (const auto& [reader_name, reader, malformed] : kReaders) {
      if (name != reader_name) continue;
      if (!value) return std::unexpected(malformed);
      return (this->*reader)(*value, section);
    }
    keep_attribute(name, value, section.other_attributes);
    return {};
  }

  LineStatus read_mid(std::optional<std::string_view> value, MediaSection& section) {
    if (section.mid) return std::unexpected(Fault::RepeatedAttribute);
    if (!value || !is_valid_mid(*value)) return std::unexpected(Fault::MalformedMid);
    // The loop also visits the current section, whose mid is still unset at this point; an empty
    // optional never equals a value, so it cannot clash with itself.
    for (const auto& other : session_.media) {
      if (other.mid == *value) return std::unexpected(Fault::DuplicateMid);
    }
    section.mid = std::string(*value);
    return {};
  }

  // For "111 opus/48000/2" the payload type is 111, the encoding "opus", the clock rate 48000 and
  // the channel count 2.
  LineStatus read_rtpmap(std::string_view value, MediaSection& section) {
    const auto [pt_text, codec] = first_and_rest(value);
    const auto pt = listed_payload_type(pt_text, section, Fault::MalformedRtpmap);
    if (!pt) return std::unexpected(pt.error());
    const std::size_t slash = codec.find('/');
    if (slash == std::string_view::npos) return std::unexpected(Fault::MalformedRtpmap);
    const std::string_view encoding = codec.substr(0, slash);
    std::string_view rate_text = codec.substr(slash + 1);
    std::optional<std::uint16_t> channels;
    if (const std::size_t second = rate_text.find('/'); second != std::string_view::npos) {
      // Everything after the second slash must be one number, so "opus/48000/2/1" is refused.
      // Without that slash `channels` stays unset rather than becoming 1.
      channels = decimal<std::uint16_t>(rate_text.substr(second + 1));
      if (!channels || *channels == 0) return std::unexpected(Fault::MalformedRtpmap);
      rate_text = rate_text.substr(0, second);
    }
    const auto rate = decimal<std::uint32_t>(rate_text);
    if (!is_token(encoding) || !rate || *rate == 0) return std::unexpected(Fault::MalformedRtpmap);
    // One mapping per payload type: a second would leave its codec ambiguous.
    for (const auto& existing : section.rtpmaps) {
      if (existing.payload_type == pt->value) return std::unexpected(Fault::RepeatedAttribute);
    }
    section.rtpmaps.push_back({pt->value, std::string(encoding), *rate, channels});
    return {};
  }

  LineStatus read_fmtp(std::string_view value, MediaSection& section) {
    const auto [pt_text, parameters] = first_and_rest(value);
    const auto pt = listed_payload_type(pt_text, section, Fault::MalformedFmtp);
    if (!pt) return std::unexpected(pt.error());
    // The parameters are not interpreted; they are stored with their inner blanks as written, but
    // there must be some.
    if (parameters.empty()) return std::unexpected(Fault::MalformedFmtp);
    for (const auto& existing : section.fmtps) {
      if (existing.payload_type == pt->value) return std::unexpected(Fault::RepeatedAttribute);
    }
    section.fmtps.push_back({pt->value, std::string(parameters)});
    return {};
  }

  LineStatus read_rtcp_fb(std::string_view value, MediaSection& section) {
    // The remainder is split twice: "96 nack pli" gives payload type 96, type "nack" and parameter
    // "pli". Many lines for one payload type are normal, so repeats are not refused.
    const auto [pt_text, feedback] = first_and_rest(value);
    const auto pt = listed_payload_type(pt_text, section, Fault::MalformedRtcpFb, true);
    if (!pt) return std::unexpected(pt.error());
    const auto [type, parameter] = first_and_rest(feedback);
    if (!is_token(type)) return std::unexpected(Fault::MalformedRtcpFb);
    const auto words = fields(parameter);
    std::string joined;
    for (const auto word : words) {
      // Runs of blanks within the parameter shrink to one; with no parameter the string stays
      // empty.
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    section.rtcp_feedback.push_back(
        {pt->any ? std::nullopt : std::optional<std::uint8_t>(pt->value), std::string(type),
         std::move(joined)});
    return {};
  }

  LineStatus read_extmap(std::string_view value, MediaSection& section) {
    const auto [id_text, rest] = first_and_rest(value);
    const auto [uri, attributes] = first_and_rest(rest);
    std::string_view number = id_text;
    std::optional<Direction> direction;
    // For "3/recvonly" the id is 3 and the direction RecvOnly; an unknown word after the slash is
    // a fault.
    if (const std::size_t slash = id_text.find('/'); slash != std::string_view::npos) {
      number = id_text.substr(0, slash);
      direction = direction_value(id_text.substr(slash + 1));
      if (!direction) return std::unexpected(Fault::MalformedExtmap);
    }
    const auto id = decimal<std::uint16_t>(number);
    // Ids run from 1 to 255, what the one-byte id of a two-byte RTP header extension can hold; 0
    // is padding there.
    if (!id || *id == 0 || *id > 255 || !is_visible(uri)) {
      return std::unexpected(Fault::MalformedExtmap);
    }
    // Ids must be unique within a section, as packets name an extension by its id alone.
    for (const auto& existing : section.extmaps) {
      if (existing.id == *id) return std::unexpected(Fault::DuplicateExtmapId);
    }
    section.extmaps.push_back({*id, direction, std::string(uri), std::string(attributes)});
    return {};
  }

  LineStatus read_msid(std::string_view value, MediaSection& section) {
    const auto parts = fields(value);
    // The track id is optional and is stored as an empty string when absent.
    if (parts.empty() || parts.size() > 2) return std::unexpected(Fault::MalformedMsid);
    section.msids.push_back(
        {std::string(parts[0]), parts.size() == 2 ? std::string(parts[1]) : std::string()});
    return {};
  }

  LineStatus read_ssrc(std::string_view value, MediaSection& section) {
    const auto [ssrc_text, rest] = first_and_rest(value);
    const auto ssrc = decimal<std::uint32_t>(ssrc_text);
    if (!ssrc || rest.empty()) return std::unexpected(Fault::MalformedSsrc);
    // For "1234 cname:abc" the attribute is "cname" and the value "abc". Only the first colon
    // splits, and each line gets its own entry even for the same SSRC.
    const std::size_t colon = rest.find(':');
    const std::string_view attribute = rest.substr(0, colon);
    if (!is_token(attribute)) return std::unexpected(Fault::MalformedSsrc);
    section.ssrcs.push_back({*ssrc, std::string(attribute),
                             colon == std::string_view::npos
                                 ? std::nullopt
                                 : std::optional<std::string>(rest.substr(colon + 1))});
    return {};
  }

  LineStatus read_candidate(std::string_view value, MediaSection& section) {
    // The limit covers all sections together, and a line counts before it is checked.
    if (++candidate_lines_ > kMaxCandidateLines) return std::unexpected(Fault::TooManyCandidates);
    // Unmarshalled only to validate it; the text is what the section keeps.
    if (!ice::unmarshal_candidate(value)) return std::unexpected(Fault::MalformedCandidate);
    section.candidates.emplace_back(value);
    return {};
  }

  Result<Session> finish() {
    const std::size_t after_last = line_number_ + 1;
    switch (phase_) {
      case Phase::Version:
        return std::unexpected(sdp_error(after_last, Fault::MissingVersion));
      case Phase::Origin:
        return std::unexpected(sdp_error(after_last, Fault::MissingOrigin));
      case Phase::Name:
        return std::unexpected(sdp_error(after_last, Fault::MissingName));
      case Phase::BeforeTiming:
        return std::unexpected(sdp_error(after_last, Fault::MissingTiming));
      case Phase::AfterTiming:
        return std::unexpected(sdp_error(after_last, Fault::NoMediaSection));
      case Phase::Media:
        break;
    }
    if (session_.bundle_group) {
      for (const auto& mid : *session_.bundle_group) {
        // A section without a mid matches no member, since an empty optional equals no string.
        if (std::none_of(session_.media.begin(), session_.media.end(),
                         [&mid](const MediaSection& section) { return section.mid == mid; })) {
          return std::unexpected(sdp_error(bundle_line_, Fault::BundleUnknownMid));
        }
      }
    }
    const TransportAttributes& shared = session_.transport;
    for (std::size_t i = 0; i < session_.media.size(); ++i) {
      const MediaSection& section = session_.media[i];
      // Only audio sections that are in use must have transport attributes; port 0 marks a
      // rejected section in SDP. Sections of other kinds pass without them.
      if (section.kind != "audio" || section.port == 0) continue;
      const TransportAttributes& own = section.transport;
      std::optional<Fault> missing;
      // Each attribute is looked up separately, so a section may have its own user fragment and
      // take the password from the session. The order of the tests decides which fault is reported
      // when several are missing.
      if (!own.ice_ufrag && !shared.ice_ufrag) {
        missing = Fault::MissingIceUfrag;
      } else if (!own.ice_pwd && !shared.ice_pwd) {
        missing = Fault::MissingIcePwd;
      } else if (own.fingerprints.empty() && shared.fingerprints.empty()) {
        missing = Fault::MissingFingerprint;
      } else if (!own.setup && !shared.setup) {
        missing = Fault::MissingSetup;
      }
      if (missing) return std::unexpected(sdp_error(media_lines_[i], *missing));
    }
    // session_ is a member, so without std::move the whole description would be copied.
    return std::move(session_);
  }

  Phase phase_ = Phase::Version;
  Session session_;
  std::size_t line_number_ = 0;
  // Meaningful only once bundle_group is set; finish() reads it only then.
  std::size_t bundle_line_ = 0;
  std::size_t candidate_lines_ = 0;
  std::vector<std::size_t> media_lines_;
};

}  // namespace

// A substring test, sensitive to case: "RTP/AVP" and "UDP/TLS/RTP/SAVPF" match, "UDP/DTLS/SCTP"
// does not.
bool is_rtp_protocol(std::string_view protocol) {
  return protocol.find("RTP/") != std::string_view::npos;
}

// The Session owns copies of all its strings, so `text` need not outlive the call.
Result<Session> parse_sdp(std::string_view text) {
  return Parser{}.run(text);
}

}  // namespace zb::webrtc::sdp
