/*
 * Decides whether an announced Windows update may be offered. check_update_manifest parses the
 * announced and the running version, stops with an empty result unless the first is strictly
 * greater, and only then checks the installer URL against the server origin and the form of the
 * digest. The outcome is thus an error, no update, or an approved update. The comparison helpers
 * rely on identifiers that have already passed the parser.
 */
#include "zb/wire/records/update_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

namespace zb::wire {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// True for empty text as well, so `identifiers` and parse_semantic_version test for emptiness
// before they call it.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives at least one part, and keeps empty ones for the caller to refuse: `1..2` becomes `1`, an
// empty part and `2`. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The dot-separated identifiers of a pre-release or of build metadata; `why` is set when one
// is empty, holds another character than letters, digits and "-", or (for a pre-release) is a
// number with a leading zero.
std::vector<std::string> identifiers(std::string_view text, bool numbers_strict, std::string& why) {
  // `why` must be empty on entry. It is tested after each part, so a message left from an earlier
  // call would make a good list fail.
  std::vector<std::string> out;
  for (std::string_view part : split_dots(text)) {
    if (part.empty()) {
      why = "empty identifier";
    } else if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
      why =
          fmt::format("identifier `{}` holds a character other than letters, digits and `-`", part);
    } else if (numbers_strict && part.size() > 1 && part.front() == '0' && all_digits(part)) {
      // `0` and `0a` pass, while `01` is refused in a pre-release but accepted as build metadata.
      why = fmt::format("numeric identifier `{}` has a leading zero", part);
    }
    if (!why.empty()) return {};
    out.emplace_back(part);
  }
  return out;
}

// Compares two digit strings by value, whatever their length; at equal value the one with more
// leading zeros is greater (only build metadata can have them).
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // For text made only of zeros the search finds nothing, and the minimum turns that into the full
  // size, leaving an empty value that ranks below any other number.
  std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger, so nothing is converted and no length
  // can overflow. `007` against `12` compares `7` with `12` and is less; `007` against `7` ties
  // here and in the digits, then is greater by its total length of 3 against 1.
  if (a_value.size() != b_value.size()) return a_value.size() <=> b_value.size();
  if (const auto order = a_value.compare(b_value) <=> 0; order != 0) return order;
  return a.size() <=> b.size();
}

// Two numbers by value, a number below any other identifier, two others in byte order.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) return compare_numbers(a, b);
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifier by identifier, then the longer list greater.
std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  // Only the shared positions are compared: `rc.1` and `rc.1.0` tie on both, so the second, being
  // longer, is greater.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto order = compare_identifiers(a[i], b[i]); order != 0) return order;
  }
  return a.size() <=> b.size();
}

// A version without a pre-release ranks above the same version with one.
std::strong_ordering compare_pre_release(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  // The operands are swapped on purpose. If `a` is empty and `b` has two identifiers, 2 is
  // compared with 0 and `a` comes out greater; two empty lists are equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  return compare_identifier_lists(a, b);
}

// No build metadata ranks below any.
std::strong_ordering compare_build(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.size() <=> b.size();
  return compare_identifier_lists(a, b);
}

// The port a URL reaches: its own, or 443 for https without one; none for a port that is
// empty, 0 or beyond 65535.
std::optional<std::uint16_t> effective_port(const boost::urls::url& url) {
  if (!url.has_port()) {
    return url.scheme() == "https" ? std::optional<std::uint16_t>(443) : std::nullopt;
  }
  // port_number() returns 0 both for an empty port and for one too large for 16 bits, so this one
  // test covers those as well as a literal 0.
  if (url.port_number() == 0) return std::nullopt;
  return url.port_number();
}

// Expects both URLs normalised, since host and path are compared as text: the host must already be
// in lower case and dot segments resolved before the prefix test means anything. The has_value()
// test matters because two absent ports would otherwise compare equal. An explicit 443 matches an
// https origin that names no port.
bool installer_url_allowed(const boost::urls::url& url, const boost::urls::url& origin) {
  const std::string_view path = url.encoded_path();
  return url.scheme() == "https" && url.has_authority() && !url.has_userinfo() &&
         !origin.encoded_host().empty() && url.encoded_host() == origin.encoded_host() &&
         effective_port(url).has_value() && effective_port(url) == effective_port(origin) &&
         path.starts_with(kInstallerPathPrefix) && path.ends_with(kInstallerPathSuffix);
}

bool is_sha256_text(std::string_view text) {
  // Checks the form only, in either letter case; no digest is computed here.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += fmt::format("-{}", fmt::join(pre_release, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

// Cuts from the right-hand parts inward. `+` is looked for first because build metadata may
// contain `-`, and only the first `-` before it starts the pre-release. `1.2.3-rc.1+b-7` gives
// build `b-7`, pre-release `rc` and `1`, and core `1.2.3`. A `+` or `-` with nothing after it is
// refused as an empty identifier.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return zb::fail(fmt::format("invalid semantic version `{}`: {}", text, why));
  };
  SemanticVersion version;
  std::string why;
  std::string_view head = text;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = identifiers(text.substr(plus + 1), false, why);
    if (!why.empty()) return refuse(fmt::format("build metadata: {}", why));
    head = text.substr(0, plus);
  }
  std::string_view core = head;
  if (const std::size_t dash = head.find('-'); dash != std::string_view::npos) {
    version.pre_release = identifiers(head.substr(dash + 1), true, why);
    if (!why.empty()) return refuse(fmt::format("pre-release: {}", why));
    core = head.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return refuse("expected major.minor.patch");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view n = numbers[i];
    if (n.empty() || !all_digits(n)) return refuse(fmt::format("`{}` is not a number", n));
    if (n.size() > 1 && n.front() == '0') return refuse(fmt::format("`{}` has a leading zero", n));
    // The text is known to be all digits, so what can still fail is the range:
    // 18446744073709551615 fits and the next number does not.
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), *fields[i]);
    if (ec != std::errc{} || end != n.data() + n.size()) {
      return refuse(fmt::format("`{}` does not fit 64 bits", n));
    }
  }
  return version;
}

// Build metadata takes part as the last tie-breaker, unlike in Semantic Versioning precedence, so
// `1.0.0+2` counts as newer than `1.0.0+1`.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto order = a.major <=> b.major; order != 0) return order;
  if (const auto order = a.minor <=> b.minor; order != 0) return order;
  if (const auto order = a.patch <=> b.patch; order != 0) return order;
  if (const auto order = compare_pre_release(a.pre_release, b.pre_release); order != 0) {
    return order;
  }
  return compare_build(a.build, b.build);
}

Result<std::optional<ApprovedUpdate>> check_update_manifest(const WindowsUpdateManifest& manifest,
                                                            std::string_view running_version,
                                                            std::string_view server_origin) {
  auto announced = parse_semantic_version(manifest.version);
  if (!announced) return std::unexpected(std::move(announced.error()));
  auto running = parse_semantic_version(running_version);
  if (!running) return std::unexpected(std::move(running.error()));
  // An equal or older version is a normal result, not an error. It returns before the URL and
  // digest are looked at, so mistakes in those go unreported when there is nothing newer.
  if (compare_versions(*announced, *running) != std::strong_ordering::greater) return std::nullopt;

  const auto parsed = boost::urls::parse_absolute_uri(manifest.installer_url);
  if (!parsed)
    return std::unexpected(Error(parsed.error().message()).wrap(std::string(kParseInstallerUrl)));
  // The parse result is a view into the manifest's text; normalising needs a copy that can be
  // changed.
  boost::urls::url url(*parsed);
  url.normalize();
  // An origin that does not parse allows nothing.
  const auto origin_parsed = boost::urls::parse_absolute_uri(server_origin);
  boost::urls::url origin;
  if (origin_parsed) {
    origin = *origin_parsed;
    origin.normalize();
  }
  if (!origin_parsed || !installer_url_allowed(url, origin))
    return zb::fail(std::string(kInstallerUrlNotAllowlisted));
  if (!is_sha256_text(manifest.sha256)) return zb::fail(std::string(kInstallerDigestInvalid));
  // Hands on the normalised URL, the very text that was checked, rather than the manifest's
  // spelling.
  return ApprovedUpdate{std::move(*announced), std::string(url.buffer()), manifest.sha256};
}

}  // namespace zb::wire
