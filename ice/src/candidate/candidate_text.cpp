/*
 * Parses one candidate attribute text into a remote candidate. The text is split into tokens, the
 * numbers and one optional extension are read, and the type word then selects the constructor that
 * receives them. Checks run in that order, so a bad number or extension is reported even when the
 * type is unknown as well. The transport and address words are passed on unexamined.
 */
#include "candidate/candidate_text.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "util/decimal.hpp"
#include "util/unicode_split.hpp"

namespace zb::ice {
namespace {

constexpr std::size_t kMinTokens = 8;
// Index of the first word after the eight fixed tokens; it equals kMinTokens because indexes start
// at zero.
constexpr std::size_t kExtension = 8;

std::string message_of(IceErrorCode code) {
  return IceError(code).message();
}

// The detail is the token count for a short text, such as "(7)", and the word itself for an
// unknown type.
std::unexpected<IceError> with_count(IceErrorCode code, std::string_view detail) {
  return std::unexpected(IceError::other(fmt::format("{} ({})", message_of(code), detail)));
}

std::unexpected<IceError> incorrect_length(IceErrorCode code) {
  return std::unexpected(IceError::other(fmt::format("{}: incorrect length", message_of(code))));
}

// What the examined extension adds.
struct Extension {
  std::optional<RelatedAddress> related;
  TcpType tcp_type = TcpType::Unspecified;
};

// Looks for a name only at index 8. No extension, or one with another name, gives the defaults
// rather than an error.
IceResult<Extension> read_extension(const std::vector<std::string_view>& tokens) {
  Extension extension;
  if (tokens.size() <= kExtension) return extension;
  const std::string_view name = tokens[kExtension];
  if (name == "raddr") {
    // "raddr A rport P": the word in place of "rport" is not examined.
    if (tokens.size() < kExtension + 4) return incorrect_length(IceErrorCode::ErrParseRelatedAddr);
    const auto port = parse_u16(tokens[kExtension + 3]);
    if (!port) return std::unexpected(IceError(port.error()));
    extension.related = RelatedAddress{std::string(tokens[kExtension + 1]), *port};
  } else if (name == "tcptype") {
    if (tokens.size() < kExtension + 2) return incorrect_length(IceErrorCode::ErrParseType);
    // An unknown direction word becomes Unspecified, not an error.
    extension.tcp_type = tcp_type_from_text(tokens[kExtension + 1]);
  }
  return extension;
}

}  // namespace

IceResult<std::shared_ptr<Candidate>> unmarshal_candidate(std::string_view text,
                                                          const CandidateContext& context) {
  const std::vector<std::string_view> tokens = split_unicode_whitespace(text);
  if (tokens.size() < kMinTokens) {
    return with_count(IceErrorCode::ErrAttributeTooShortIceCandidate,
                      std::to_string(tokens.size()));
  }
  // Component, priority and port are read in this order; the first failure is the one reported.
  const auto component = parse_u16(tokens[1]);
  if (!component) return std::unexpected(IceError(component.error()));
  const auto priority = parse_u32(tokens[3]);
  if (!priority) return std::unexpected(IceError(priority.error()));
  const auto port = parse_u16(tokens[5]);
  if (!port) return std::unexpected(IceError(port.error()));
  // Token 6, "typ", is not examined.
  auto extension = read_extension(tokens);
  if (!extension) return std::unexpected(std::move(extension.error()));

  CandidateParams base{
      .candidate_id = {},
      .network_text = std::string(tokens[2]),
      .address = std::string(tokens[4]),
      .port = *port,
      .component = *component,
      .priority = *priority,
      .foundation = std::string(tokens[0]),
      .conn = nullptr,
  };
  // Without a raddr extension the reflexive and relay kinds get an empty related address with port
  // 0.
  RelatedAddress related = extension->related.value_or(RelatedAddress{});
  const std::string_view type = tokens[7];
  if (type == "host") {
    // The host parameters have no related address, so one that was parsed is dropped here.
    return new_host_candidate({std::move(base), extension->tcp_type}, context);
  }
  if (type == "srflx") {
    return new_server_reflexive_candidate(
        {std::move(base), std::move(related.address), related.port}, context);
  }
  if (type == "prflx") {
    return new_peer_reflexive_candidate({std::move(base), std::move(related.address), related.port},
                                        context);
  }
  if (type == "relay") {
    return new_relay_candidate({std::move(base), std::move(related.address), related.port, nullptr},
                               context);
  }
  return with_count(IceErrorCode::ErrUnknownCandidateType, type);
}

}  // namespace zb::ice
