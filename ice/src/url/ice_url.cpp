/*
 * Turns the text of a STUN or TURN server URL into an IceUrl, and an IceUrl back into text. These
 * URLs carry no "//", so parsing puts one in and lets Boost.URL split the result as an ordinary
 * authority. Host, port and query then come from that single parsed view. When the syntax is
 * refused, the raw pieces are scanned a second time only to find which kind of error to report.
 * The scheme settles the default port and the default transport, and a query may change only the
 * transport of a TURN URL.
 */
#include "url/ice_url.hpp"

#include <boost/system/error_category.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <vector>

#include "util/decimal.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/unicode_whitespace.hpp"

namespace zb::ice {
namespace {

// The kinds of UrlParseError, with short stable texts of their own.
class UrlParseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ice.url"; }
  std::string message(int kind) const override {
    switch (static_cast<UrlParseKind>(kind)) {
      case UrlParseKind::InvalidPort:
        return "invalid port number";
      case UrlParseKind::EmptyHost:
        return "empty host";
      case UrlParseKind::InvalidIpv6:
        return "invalid IPv6 address";
      case UrlParseKind::InvalidCharacter:
        return "invalid character";
      case UrlParseKind::RelativeUrl:
        return "relative URL without a base";
    }
    return "invalid URL";
  }
};

// One instance for the whole program: an error_code keeps only a pointer to its category, and
// categories without an id compare by address.
const UrlParseCategory& url_parse_category() {
  static const UrlParseCategory category;
  return category;
}

// For syntax faults only; the other refusals carry an IceErrorCode directly.
std::unexpected<IceError> refused(UrlParseKind kind) {
  return std::unexpected(IceError(url_parse_error(kind)));
}

// A letter first, then letters, digits, "+", "-" or ".". The emptiness test must come before
// scheme[0], and the casts keep bytes above 127 from reaching the cctype functions as negative
// values, which is undefined.
bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Why the URL parser refused "scheme://rest": the scheme, then the host, then the port.
UrlParseKind refusal_kind(std::string_view scheme, std::string_view rest) {
  // Tested first, so a bad scheme hides faults in the host or port: "1x:h:y" is reported as
  // RelativeUrl.
  if (!is_scheme(scheme)) return UrlParseKind::RelativeUrl;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part. Dropping it keeps a ":" inside that part from being taken for
  // the one before the port.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed host is handled apart because its own colons would mislead the search for the
  // port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return UrlParseKind::InvalidIpv6;
    const auto literal = parse_ip(authority.substr(1, close - 1));
    if (!literal || !literal->is_v6()) return UrlParseKind::InvalidIpv6;
    const std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]x" ends here, while "[::1]:3x" goes on to the port
    // test with "3x".
    if (!after.empty() && !after.starts_with(':')) return UrlParseKind::InvalidCharacter;
    port = after.empty() ? after : after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (colon == 0) return UrlParseKind::EmptyHost;
    port = authority.substr(colon + 1);
  }
  // An empty port passes, since the search then finds nothing.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return UrlParseKind::InvalidPort;
  }
  // Scheme, brackets and port hold no fault found above, so what is left is reported as a
  // character the parser did not take.
  return UrlParseKind::InvalidCharacter;
}

// Changes only A to Z, whatever the locale, and leaves other bytes alone.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches lower case only, so the caller must pass the scheme through lower_ascii first.
IceUrlScheme classify_scheme(std::string_view scheme) {
  if (scheme == "stun") return IceUrlScheme::Stun;
  if (scheme == "stuns") return IceUrlScheme::Stuns;
  if (scheme == "turn") return IceUrlScheme::Turn;
  if (scheme == "turns") return IceUrlScheme::Turns;
  return IceUrlScheme::Unknown;
}

// Unknown also gets 5349, but parse_ice_url refuses that scheme before the port can reach a
// caller.
std::uint16_t default_port(IceUrlScheme scheme) {
  return scheme == IceUrlScheme::Stun || scheme == IceUrlScheme::Turn ? 3478 : 5349;
}

// The query's name/value pairs as a form decodes them: percent escapes decoded, "+" a blank,
// empty sequences between "&" left out.
struct QueryPair {
  std::string name;
  std::string value;
};
std::vector<QueryPair> form_pairs(const boost::urls::url_view& url) {
  std::vector<QueryPair> pairs;
  // An empty query has no pairs. (The parser's own iteration of an empty query that a fragment
  // follows reads past the text, so it is never asked.)
  if (!url.has_query() || url.encoded_query().empty()) return pairs;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : url.params(form)) {
    // Drops the gap in "a&&b". A lone "=" has an empty name but does have a value, so it stays and
    // counts as a pair.
    if (param.key.empty() && !param.has_value) continue;
    pairs.push_back({std::string(param.key), std::string(param.value)});
  }
  return pairs;
}

// The transport of a TURN URL: its one "transport" pair, or `fallback` without a query.
IceResult<IceUrlProto> turn_proto(const std::vector<QueryPair>& pairs, IceUrlProto fallback) {
  // Counted before names are looked at: "transport=udp&transport=udp" is refused even though both
  // pairs agree.
  if (pairs.size() > 1) return std::unexpected(IceError(IceErrorCode::ErrInvalidQuery));
  if (pairs.empty()) return fallback;
  if (pairs[0].name != "transport") return std::unexpected(IceError(IceErrorCode::ErrInvalidQuery));
  // The match is case-sensitive, so "transport=UDP" gives ErrProtoType.
  const IceUrlProto proto = proto_from_text(pairs[0].value);
  if (proto == IceUrlProto::Unknown) return std::unexpected(IceError(IceErrorCode::ErrProtoType));
  return proto;
}

}  // namespace

std::string_view scheme_text(IceUrlScheme scheme) {
  switch (scheme) {
    case IceUrlScheme::Stun:
      return "stun";
    case IceUrlScheme::Stuns:
      return "stuns";
    case IceUrlScheme::Turn:
      return "turn";
    case IceUrlScheme::Turns:
      return "turns";
    case IceUrlScheme::Unknown:
      break;
  }
  return "unknown";
}

std::string_view proto_text(IceUrlProto proto) {
  switch (proto) {
    case IceUrlProto::Udp:
      return "udp";
    case IceUrlProto::Tcp:
      return "tcp";
    case IceUrlProto::Unknown:
      break;
  }
  return "unknown";
}

IceUrlProto proto_from_text(std::string_view text) {
  if (text == "udp") return IceUrlProto::Udp;
  if (text == "tcp") return IceUrlProto::Tcp;
  return IceUrlProto::Unknown;
}

// The port is written even when it is the default: "turn:h" parses to a value shown as
// "turn:h:3478?transport=udp", which parses back to an equal one.
std::string IceUrl::display() const {
  std::string text = fmt::format("{}:{}", scheme_text(scheme), join_host_port(host, port));
  if (scheme == IceUrlScheme::Turn || scheme == IceUrlScheme::Turns) {
    text += "?transport=";
    text += proto_text(proto);
  }
  return text;
}

// The kinds start at 1 because an error_code with value 0 means success.
UrlParseError url_parse_error(UrlParseKind kind) {
  return UrlParseError{boost::system::error_code(static_cast<int>(kind), url_parse_category())};
}

IceResult<IceUrl> parse_ice_url(std::string_view text) {
  if (text.find("//") != std::string_view::npos) {
    return std::unexpected(IceError(IceErrorCode::ErrInvalidUrl));
  }
  // The first colon ends the scheme; later ones belong to the host or port, as in
  // "turn:[::1]:3478".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(IceError(IceErrorCode::ErrSchemeType));
  const std::string_view scheme_part = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  // With an authority part, "host:port" is read as host and port.
  const std::string rewritten = fmt::format("{}://{}", scheme_part, rest);
  // The parsed view points into `rewritten` and owns no text, so that string must live until the
  // last use of `url`.
  const auto parsed = boost::urls::parse_uri(rewritten);
  // The parser also takes a text that runs on from the authority without a "/" ("h:3x" as
  // port 3 and path "x"); the authority ends only at "/", "?" or "#".
  const auto path = parsed ? parsed->encoded_path() : boost::urls::pct_string_view();
  if (!parsed || (!path.empty() && !path.starts_with('/'))) {
    return refused(refusal_kind(scheme_part, rest));
  }
  const boost::urls::url_view& url = *parsed;

  IceUrl result;
  // Schemes are case-insensitive: "TURN:h" is read as Turn.
  result.scheme = classify_scheme(lower_ascii(url.scheme()));
  const std::string_view encoded_host = url.encoded_host();
  // "stun::3478" has a port but no host and counts as a syntax fault (EmptyHost); "stun:" has
  // neither and gives ErrHost.
  if (encoded_host.empty()) {
    if (url.has_port()) return refused(UrlParseKind::EmptyHost);
    return std::unexpected(IceError(IceErrorCode::ErrHost));
  }
  // The stored host has no brackets: "[::1]" becomes "::1", and join_host_port puts them back for
  // display.
  std::string_view host = trim_unicode_whitespace(encoded_host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  result.host = std::string(host);

  // The default goes in first and stays when the port is missing or empty, as in "stun:h:".
  result.port = default_port(result.scheme);
  if (url.has_port() && !url.port().empty()) {
    // The parser takes any run of digits; a port is at most 65535.
    const auto port = parse_u16(url.port());
    // "stun:h:70000" passes the URL syntax and is refused here.
    if (!port) return refused(UrlParseKind::InvalidPort);
    result.port = *port;
  }

  const std::vector<QueryPair> pairs = form_pairs(url);
  // The scheme is judged last, so "http:h:70000" reports its port, not its scheme.
  switch (result.scheme) {
    case IceUrlScheme::Stun:
    case IceUrlScheme::Stuns:
      // Tests pairs, not the "?" itself, so "stun:h?" is accepted.
      if (!pairs.empty()) return std::unexpected(IceError(IceErrorCode::ErrStunQuery));
      result.proto = result.scheme == IceUrlScheme::Stun ? IceUrlProto::Udp : IceUrlProto::Tcp;
      break;
    case IceUrlScheme::Turn:
    case IceUrlScheme::Turns: {
      // Without a query, turn runs over UDP and turns over TCP. A query may override either.
      const auto proto = turn_proto(
          pairs, result.scheme == IceUrlScheme::Turn ? IceUrlProto::Udp : IceUrlProto::Tcp);
      if (!proto) return std::unexpected(proto.error());
      result.proto = *proto;
      break;
    }
    case IceUrlScheme::Unknown:
      return std::unexpected(IceError(IceErrorCode::ErrSchemeType));
  }
  return result;
}

}  // namespace zb::ice
