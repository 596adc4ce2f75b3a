#include "ice_input.hpp"

#include <string_view>

#include "candidate/candidate_text.hpp"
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
  if ((*back)->foundation() != (*candidate)->foundation() ||
      (*back)->priority() != (*candidate)->priority() ||
      (*back)->component() != (*candidate)->component()) {
    return "foundation, priority or component changed: " + written;
  }
  if ((*back)->marshal() != written) return "the written text is not stable: " + written;
  return std::nullopt;
}

std::optional<std::string> check_url(std::string_view text) {
  const auto url = ice::parse_ice_url(text);
  if (!url) return std::nullopt;
  if (url->scheme == ice::IceUrlScheme::Unknown || url->proto == ice::IceUrlProto::Unknown ||
      url->host.empty()) {
    return "an accepted URL is incomplete: " + url->display();
  }
  const std::string shown = url->display();
  const auto back = ice::parse_ice_url(shown);
  if (!back) return "the display of a URL is refused: " + shown + ": " + back.error().message();
  if (*back != *url) return "the display of a URL reads differently: " + shown;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_ice_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto violation = check_candidate(text)) return violation;
  return check_url(text);
}

}  // namespace zb::fuzz
