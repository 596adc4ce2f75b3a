#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/decimal.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/error.hpp"

namespace zb::ice {

// The domain of the ErrorCode that every IceError carries; the code's kind is the variant.
inline constexpr std::string_view kIceErrorDomain = "ice";

// The variants of IceError, by code: 0 to 55 carry nothing and print a fixed message.
enum class IceErrorCode : std::uint8_t {
  ErrUnknownType = 0,
  ErrSchemeType,
  ErrStunQuery,
  ErrInvalidQuery,
  ErrHost,
  ErrPort,
  ErrLocalUfragInsufficientBits,
  ErrLocalPwdInsufficientBits,
  ErrProtoType,
  ErrClosed,
  ErrNoCandidatePairs,
  ErrCanceledByCaller,
  ErrMultipleStart,
  ErrRemoteUfragEmpty,
  ErrRemotePwdEmpty,
  ErrNoOnCandidateHandler,
  ErrMultipleGatherAttempted,
  ErrUsernameEmpty,
  ErrPasswordEmpty,
  ErrAddressParseFailed,
  ErrLiteUsingNonHostCandidates,
  ErrUselessUrlsProvided,
  ErrUnsupportedNat1to1IpCandidateType,
  ErrInvalidNat1to1IpMapping,
  ErrExternalMappedIpNotFound,
  ErrMulticastDnsWithNat1to1IpMapping,
  ErrIneffectiveNat1to1IpMappingHost,
  ErrIneffectiveNat1to1IpMappingSrflx,
  ErrInvalidMulticastDnshostName,
  ErrRestartWhenGathering,
  ErrRunCanceled,
  ErrTcpMuxNotInitialized,
  ErrTcpRemoteAddrAlreadyExists,
  ErrSendPacket,
  ErrAttributeTooShortIceCandidate,
  ErrParseComponent,
  ErrParsePriority,
  ErrParsePort,
  ErrParseRelatedAddr,
  ErrParseType,
  ErrUnknownCandidateType,
  ErrGetXorMappedAddrResponse,
  ErrConnectionAddrAlreadyExist,
  ErrReadingStreamingPacket,
  ErrWriting,
  ErrClosingConnection,
  ErrDetermineNetworkType,
  ErrMissingProtocolScheme,
  ErrTooManyColonsAddr,
  ErrRead,
  ErrUnknownRole,
  ErrMismatchUsername,
  ErrIceWriteStunMessage,
  ErrInvalidUrl,
  ErrUrlParse,
  ErrCandidateIpNotFound,
  // The variants that wrap an error of another layer and own it.
  ParseInt = 56,
  ParseIp,
  Io,
  Util,
  Stun,
  ParseUrl,
  Mdns,
  Turn,
  Other,
};

// The library's I/O error: it owns the platform's error and prints "io error: " followed by
// that error's own text.
struct IoError {
  boost::system::error_code code;
  std::string message() const;
  std::string debug_form() const;
};

// The kind of a URL parse failure, the URL parser's own error code.
struct UrlParseError {
  boost::system::error_code code;
  std::string message() const;
  std::string debug_form() const;
};

// An error of a layer under the library (the networking layer, the STUN codec, multicast DNS,
// the TURN client), kept whole: its text and its code are the layer's own.
template <IceErrorCode Variant>
struct LayerError {
  Error error;
};
using UtilError = LayerError<IceErrorCode::Util>;
using StunError = LayerError<IceErrorCode::Stun>;
using MdnsError = LayerError<IceErrorCode::Mdns>;
using TurnError = LayerError<IceErrorCode::Turn>;

// The one error value of the ICE library: a zb::Error whose cause is the variant's message and
// whose ErrorCode is {"ice", code}, so that the code survives wrapping; beside it the value keeps
// the wrapped inner error for the variant-name form.
class IceError : public Error {
 public:
  using Inner = std::variant<std::monostate, IntParseError, AddrParseError, IoError, UrlParseError,
                             UtilError, StunError, MdnsError, TurnError, std::string>;

  // A variant without an inner error: codes 0 to 55, and Other with an empty text. (A wrapping
  // code given here wraps nothing and prints its prefix alone; use the conversions below.)
  IceError(IceErrorCode code);

  // Each inner error kind converts into its wrapping variant unchanged.
  IceError(IntParseError inner);
  IceError(AddrParseError inner);
  IceError(IoError inner);
  IceError(boost::system::error_code platform);  // an I/O error, through IoError
  IceError(UrlParseError inner);
  IceError(UtilError inner);
  IceError(StunError inner);
  IceError(MdnsError inner);
  IceError(TurnError inner);

  static IceError other(std::string text);

  IceErrorCode variant() const { return variant_; }
  const Inner& inner() const { return inner_; }
  // The display form: the fixed message, or the wrapper's form around the inner error's text.
  const std::string& message() const { return cause(); }
  // The debug form: the variant's name, for wrappers followed by the inner error's own debug
  // form in parentheses: "ErrIceWriteStunMessage", "ParseInt(InvalidDigit)", "Other(\"x\")".
  std::string variant_name() const;

 private:
  IceError(IceErrorCode code, Inner inner);

  IceErrorCode variant_;
  Inner inner_;
};

template <class T>
using IceResult = std::expected<T, IceError>;

// The ICE variant of an error that came from this library, also after wrapping.
std::optional<IceErrorCode> ice_error_code(const Error& error);

}  // namespace zb::ice
