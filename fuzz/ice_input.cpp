/*
 * Runs one input through four checks in turn and stops at the first violation. The candidate, URL
 * and STUN checks are round trips: what parses is written out again and must agree with the first
 * reading or, for STUN, with the input bytes. Input that a parser refuses passes that check. The
 * remaining check hands the bytes to an agent's inbound path.
 */
#include "ice_input.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "candidate/candidate_text.hpp"
#include "ice_inbound_input.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "stun/stun_message.hpp"
#include "url/ice_url.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::fuzz {
namespace {

std::optional<std::string> check_candidate(std::string_view text) {
  static VirtualClock clock;
  static SeededRandom random(1);
  const ice::CandidateContext context{&clock, &random};
  const auto candidate = ice::unmarshal_candidate(text, context);
  if (!candidate) return std::nullopt;
  const auto related = (*candidate)->related_address();
  if (related && related->address.empty()) return std::nullopt;
  const std::string written = (*candidate)->marshal();
  const auto back = ice::unmarshal_candidate(written, context);
  if (!back) return "the written candidate is refused: " + written + ": " + back.error().message();
  if (!(*back)->equals(**candidate)) return "the written candidate reads differently: " + written;
  // Compared one by one, so a change in these three is reported whether or not equals() looks at
  // them.
  if ((*back)->foundation() != (*candidate)->foundation() ||
      (*back)->priority() != (*candidate)->priority() ||
      (*back)->component() != (*candidate)->component()) {
    return "foundation, priority or component changed: " + written;
  }
  // The input may spell a candidate differently from `written`, but `written` must reproduce
  // itself exactly.
  if ((*back)->marshal() != written) return "the written text is not stable: " + written;
  return std::nullopt;
}

std::optional<std::string> check_url(std::string_view text) {
  const auto url = ice::parse_ice_url(text);
  if (!url) return std::nullopt;
  // Tested before the round trip, because two equally incomplete URLs would compare equal and hide
  // the gap.
  if (url->scheme == ice::IceUrlScheme::Unknown || url->proto == ice::IceUrlProto::Unknown ||
      url->host.empty()) {
    return "an accepted URL is incomplete: " + url->display();
  }
  const std::string shown = url->display();
  const auto back = ice::parse_ice_url(shown);
  if (!back) return "the display of a URL is refused: " + shown + ": " + back.error().message();
  // The parsed URLs are compared, not the texts, so an input may use another spelling than its
  // display.
  if (*back != *url) return "the display of a URL reads differently: " + shown;
  return std::nullopt;
}

// A decoded message must encode back to the very input, and its typed readers must not fail
// in any other way than by refusing.
std::optional<std::string> check_stun(std::span<const std::uint8_t> bytes) {
  const auto message = ice::stun::decode(bytes);
  if (!message) return std::nullopt;
  const auto written = message->encode();
  // This form of std::equal compares the lengths too, so trailing bytes that the decoder had
  // skipped would show up as a difference.
  if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) {
    return "a decoded STUN message encodes to other bytes";
  }
  (void)ice::stun::get_text(*message, ice::stun::kAttrUsername);
  (void)ice::stun::get_u32(*message, ice::stun::kAttrPriority);
  (void)ice::stun::get_u64(*message, ice::stun::kAttrIceControlling);
  (void)ice::stun::get_xor_address(*message, ice::stun::kAttrXorMappedAddress);
  (void)ice::stun::get_error_code(*message);
  (void)ice::stun::get_channel_number(*message);
  (void)ice::stun::verify_message_integrity(*message, ice::stun::short_term_key("password"));
  (void)ice::stun::check_fingerprint(*message);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_ice_input(const std::uint8_t* data, std::size_t size) {
  // The view copies nothing and needs no terminator; zero bytes in the input reach the parsers as
  // part of the text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto violation = check_candidate(text)) return violation;
  if (auto violation = check_url(text)) return violation;
  if (auto violation = check_inbound_datagram({data, size})) return violation;
  return check_stun({data, size});
}

}  // namespace zb::fuzz
