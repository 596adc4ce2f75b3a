/*
 * Turns an error code, with an optional inner error, into two printed forms: a display message and
 * a debug form built around the variant's name. Construction renders the display message once and
 * hands it to the Error base, while the debug form is rendered afresh on request from the stored
 * code and inner value. Both go through one printer, which takes the variant's row from a constant
 * table and appends the inner error's text. Each error is also stamped with the ICE domain and its
 * numeric code, which the lookup at the end reads back from a plain Error.
 */
#include "ice_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <utility>

#include "zb/base/json_escape.hpp"

namespace zb::ice {
namespace {

// One row per variant, by code: its name, and its message (for a unit variant) or the text put
// in front of the inner error's message (for a wrapping one). Both printed forms read it.
struct VariantText {
  std::string_view name;
  std::string_view text;
};

// Indexed directly by the numeric code, so the rows must stand in the exact order of the enum:
// Mdns is 62 and must be the row at index 62. The compiler rejects surplus rows but not missing
// ones, which would leave empty text at the end. The last seven rows have no text because the
// inner error's message already stands alone; for Io the "io error: " prefix comes from
// IoError::message().
constexpr std::array<VariantText, 65> kVariants{{
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping", "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName", "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCPMux is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", ""},
    {"Util", ""},
    {"Stun", ""},
    {"ParseUrl", ""},
    {"Mdns", ""},
    {"Turn", ""},
    {"Other", ""},
}};

enum class Form { Message, VariantName };

// The display form is the layer's text unchanged. The debug form quotes that text and puts the
// layer's own domain and kind in front, so an error with domain "x", kind 3 and text "y" gives x:3
// "y". An error without a code has only the quoted text.
template <IceErrorCode Variant>
std::string layer_text(const LayerError<Variant>& layer, Form form) {
  const std::string text = layer.error.to_string();
  if (form == Form::Message) return text;
  const auto& code = layer.error.code();
  if (!code) return json_string(text);
  return fmt::format("{}:{} {}", code->domain, code->kind, json_string(text));
}

// An empty inner value gives an empty string in both forms, so callers can append the result
// without testing for it. A new alternative in Inner needs a branch here, unless it is another
// LayerError, because the last branch accepts nothing else.
std::string inner_text(const IceError::Inner& inner, Form form) {
  const bool message = form == Form::Message;
  return std::visit(
      [message, form](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return message ? value : json_string(value);
        } else if constexpr (std::is_same_v<T, IntParseError> ||
                             std::is_same_v<T, AddrParseError> || std::is_same_v<T, IoError> ||
                             std::is_same_v<T, UrlParseError>) {
          // These four types share the message() and debug_form() pair. The explicit std::string
          // gives every branch of the lambda the same return type, whichever string type the two
          // methods return.
          return std::string(message ? value.message() : value.debug_form());
        } else {
          return layer_text(value, form);
        }
      },
      inner);
}

// The one printer of both forms.
std::string render(IceErrorCode code, const IceError::Inner& inner, Form form) {
  // There is no range check on the index, so the code must be a real enumerator.
  const VariantText& row = kVariants[static_cast<std::size_t>(code)];
  if (form == Form::Message) return std::string(row.text) + inner_text(inner, form);
  // Depends on the enum placing every variant that carries nothing below ParseInt (56). Those
  // print the bare name; from 56 up the parentheses are printed even when nothing is wrapped, so a
  // bare ParseInt code gives "ParseInt()".
  if (code < IceErrorCode::ParseInt) return std::string(row.name);
  return fmt::format("{}({})", row.name, inner_text(inner, form));
}

}  // namespace

std::string IoError::message() const { return "io error: " + code.message(); }

// Category name, number and quoted text, in the same layout that layer_text uses for coded layer
// errors.
std::string IoError::debug_form() const {
  return fmt::format("{}:{} {}", code.category().name(), code.value(), json_string(code.message()));
}

std::string UrlParseError::message() const { return code.message(); }

// Leaves out the text, unlike the I/O form: the category and number alone identify the kind of
// parse failure.
std::string UrlParseError::debug_form() const {
  return fmt::format("{}:{}", code.category().name(), code.value());
}

// All the other constructors end here. The Error base is initialised before the members, so render
// still sees the complete inner value, and only afterwards is it moved into inner_. The code is
// set in the body because the base is built from the text alone.
IceError::IceError(IceErrorCode code, Inner inner)
    : Error(render(code, inner, Form::Message)), variant_(code), inner_(std::move(inner)) {
  set_code(ErrorCode{kIceErrorDomain, static_cast<int>(code)});
}

// Other gets an empty string instead of an empty variant, so inner() holds a string for every
// error of that kind and the debug form keeps its quotes: Other("") and not Other().
IceError::IceError(IceErrorCode code)
    : IceError(code, code == IceErrorCode::Other ? Inner(std::string()) : Inner()) {}
IceError::IceError(IntParseError inner) : IceError(IceErrorCode::ParseInt, inner) {}
IceError::IceError(AddrParseError inner) : IceError(IceErrorCode::ParseIp, inner) {}
IceError::IceError(IoError inner) : IceError(IceErrorCode::Io, std::move(inner)) {}
// Goes through IoError so that a platform error gets the same prefix and the same variant as one
// wrapped by hand.
IceError::IceError(boost::system::error_code platform) : IceError(IoError{platform}) {}
IceError::IceError(UrlParseError inner) : IceError(IceErrorCode::ParseUrl, std::move(inner)) {}
IceError::IceError(UtilError inner) : IceError(IceErrorCode::Util, std::move(inner)) {}
IceError::IceError(StunError inner) : IceError(IceErrorCode::Stun, std::move(inner)) {}
IceError::IceError(MdnsError inner) : IceError(IceErrorCode::Mdns, std::move(inner)) {}
IceError::IceError(TurnError inner) : IceError(IceErrorCode::Turn, std::move(inner)) {}

IceError IceError::other(std::string text) { return IceError(IceErrorCode::Other, std::move(text)); }

std::string IceError::variant_name() const { return render(variant_, inner_, Form::VariantName); }

// Works on the base class because wrapping code may pass the error on as a plain Error, with the
// stored variant gone; only the ErrorCode is consulted. The result is empty for an error with no
// code or with another library's domain.
std::optional<IceErrorCode> ice_error_code(const Error& error) {
  const auto& code = error.code();
  if (!code || code->domain != kIceErrorDomain) return std::nullopt;
  // The kind is a plain int, so it is checked before the cast: 62 gives Mdns, while -1 or 65 gives
  // no value. The upper bound is the last enumerator and must move if one is added after Other.
  if (code->kind < 0 || code->kind > static_cast<int>(IceErrorCode::Other)) return std::nullopt;
  return static_cast<IceErrorCode>(code->kind);
}

}  // namespace zb::ice
