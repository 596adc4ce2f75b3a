/*
 * Decides whether a link may leave the program and builds the one text that is opened for it. The
 * link passes through fixed stages: trimming, a refusal of control characters and malformed UTF-8,
 * conversion to ASCII, a strict URI parse, rules for its scheme, and reassembly from the parsed
 * parts. Each stage relies on the one before it, and the first that fails ends the work with
 * nothing. The result is built from what the parser saw, not from the link as typed, so the text
 * that was checked is the text that is opened.
 */
#include "backend/text/safe_url.hpp"

#include <idn2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <memory>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"

namespace zb::text {
namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether `text` is well-formed UTF-8 without control characters.
bool free_of_controls(std::string_view text) {
  // The loop has no step of its own: decode_code_point moves `pos` past the character it read.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_code_point(text, pos);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Only bytes from 0x80 up are escaped, so "п" (0xD0 0xBF) becomes "%D0%BF". ASCII passes through
// as it is, "%" included, which keeps escapes already in the link from being encoded twice.
void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

// The scheme of `text` as RFC 3986 writes one, with its colon; empty when it has none.
std::string_view scheme_prefix(std::string_view text) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A scheme starts with a letter, so "//host" and "1a:b" have none, while "mailto:a@b" gives
  // "mailto:".
  if (text.empty() || !is_alpha(text[0])) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i + 1);
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// The ASCII form of a domain by IDNA (UTS #46, non-transitional); nothing when it has none.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The library reads up to a zero byte, which a string_view need not have after its end. A zero
  // inside the domain cannot cut it short, because control characters were refused earlier.
  const std::string terminated(domain);
  char* mapped = nullptr;
  if (idn2_to_ascii_8z(terminated.c_str(), &mapped, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  // The library allocated the text, so its own idn2_free has to release it, also when the copy
  // below throws.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(mapped, idn2_free);
  return std::string(mapped);
}

// `link` with only ASCII characters: for http and https the host of the authority goes
// through IDNA, and every other non-ASCII byte is percent-encoded. Nothing when the host has
// no ASCII form.
std::optional<std::string> ascii_link(std::string_view link) {
  if (is_ascii(link)) return std::string(link);
  std::string out;
  out.reserve(link.size() * 3);
  const std::string_view scheme = scheme_prefix(link);
  const std::string scheme_name = ascii_lowered(scheme);
  std::string_view rest = link.substr(scheme.size());
  if ((scheme_name == "http:" || scheme_name == "https:") && rest.starts_with("//")) {
    // Without a "/", "?" or "#" the search gives npos; the count is then still larger than the
    // text and substr takes all of the rest.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    rest.remove_prefix(2 + authority.size());
    // The last "@" ends the user info, so an earlier one stays inside it and the host is what
    // follows.
    const std::size_t at = authority.rfind('@');
    const std::string_view userinfo =
        at == std::string_view::npos ? "" : authority.substr(0, at + 1);
    std::string_view host = authority.substr(userinfo.size());
    std::string_view port;
    // The port is split off so that IDNA sees the domain alone. In a bracketed IPv6 address the
    // split falls inside the brackets, which does no harm: both pieces are ASCII and are joined
    // again unchanged.
    if (const std::size_t colon = host.rfind(':');
        colon != std::string_view::npos && is_ascii(host.substr(colon))) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    out += scheme;
    out += "//";
    append_percent_encoded(out, userinfo);
    if (is_ascii(host)) {
      out += host;
    } else {
      const auto mapped = domain_to_ascii(host);
      if (!mapped) return std::nullopt;
      out += *mapped;
    }
    out += port;
  } else {
    out += scheme;
  }
  append_percent_encoded(out, rest);
  return out;
}

void upper_case_percent_escapes(std::string& text) {
  // The bound guarantees two characters after the "%". With the loop's own step, the jump at the
  // end moves past the whole escape.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    for (std::size_t digit = i + 1; digit <= i + 2; ++digit) {
      if (text[digit] >= 'a' && text[digit] <= 'f')
        text[digit] = static_cast<char>(text[digit] - ('a' - 'A'));
    }
    i += 2;
  }
}

// Puts the link together from its still encoded parts, so an escaped delimiter stays escaped.
// `scheme` comes in lower case and without its colon.
std::string normalized_text(const boost::urls::url_view& url, std::string_view scheme) {
  std::string out(scheme);
  out += ':';
  if (url.has_authority()) {
    out += "//";
    if (url.has_userinfo()) {
      out += url.encoded_userinfo();
      out += '@';
    }
    out += ascii_lowered(url.encoded_host_and_port());
  }
  out += url.encoded_path();
  // Presence is asked for, not emptiness, so a bare "?" or "#" at the end is kept.
  if (url.has_query()) {
    out += '?';
    out += url.encoded_query();
  }
  if (url.has_fragment()) {
    out += '#';
    out += url.encoded_fragment();
  }
  // This has to follow the lower-casing of the host, which also turns an escape there such as
  // "%D0" into "%d0".
  upper_case_percent_escapes(out);
  return out;
}

}  // namespace

std::optional<std::string> normalized_external_url(std::string_view link) {
  const std::string_view trimmed = trim_unicode_whitespace(link);
  if (trimmed.empty() || !free_of_controls(trimmed)) return std::nullopt;
  const auto ascii = ascii_link(trimmed);
  if (!ascii) return std::nullopt;
  // A URI with a scheme, optionally with a fragment.
  const auto parsed = boost::urls::parse_uri(*ascii);
  if (!parsed) return std::nullopt;
  // The view points into `ascii`, which therefore has to live until the text is built.
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = ascii_lowered(url.scheme());
  if (scheme == "http" || scheme == "https") {
    if (!url.has_authority() || url.encoded_host().empty() || !url.encoded_user().empty() ||
        !url.encoded_password().empty()) {
      return std::nullopt;
    }
  } else if (scheme == "mailto") {
    // Only the path counts: "mailto:?to=a@b" has its "@" in the query and is refused.
    if (url.encoded_path().find('@') == boost::core::string_view::npos) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return normalized_text(url, scheme);
}

}  // namespace zb::text
