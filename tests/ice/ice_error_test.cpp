/*
 * Pins down what an ICE error shows to its callers: its number, its message, the name of its
 * variant and the code under the "ice" category. Plain variants are made from an enum value and
 * wrapping ones from an inner error, and both go through tables that compare the same accessors.
 * The last test follows an error through a general `Error` and back, which works because the code
 * travels with it while context is put in front of the text.
 */
#include "ice_error.hpp"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <cerrno>
#include <string>

#include "util/decimal.hpp"
#include "util/ip_literal.hpp"

namespace zb::ice {
namespace {

// The numbers are written out, not taken from the enum, so inserting or reordering an enumerator
// makes the test fail. The rows are samples spread over the range, from 0 to 55.
TEST(IceError, UnitVariantsPrintTheirFixedMessageAndName) {
  const struct {
    IceErrorCode code;
    int number;
    std::string_view message;
    std::string_view name;
  } cases[] = {
      {IceErrorCode::ErrUnknownType, 0, "Unknown type", "ErrUnknownType"},
      {IceErrorCode::ErrClosed, 9, "the agent is closed", "ErrClosed"},
      {IceErrorCode::ErrInvalidMulticastDnshostName, 28,
       "invalid mDNS HostName, must end with .local and can only contain a single '.'",
       "ErrInvalidMulticastDnshostName"},
      {IceErrorCode::ErrWriting, 44, "error writing to", "ErrWriting"},
      {IceErrorCode::ErrIceWriteStunMessage, 52, "the ICE conn can't write STUN messages",
       "ErrIceWriteStunMessage"},
      {IceErrorCode::ErrUrlParse, 54, "relative URL without a base", "ErrUrlParse"},
      {IceErrorCode::ErrCandidateIpNotFound, 55, "Candidate IP could not be found",
       "ErrCandidateIpNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IceError error(c.code);
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.to_string(), c.message);
    EXPECT_EQ(error.variant_name(), c.name);
    // The enum's value doubles as the number in the general error code, so renumbering a variant
    // also changes what callers see there.
    EXPECT_EQ(error.code(), (ErrorCode{"ice", c.number}));
  }
  // The full length is checked as well: the name must come through uncut, all 22 characters.
  EXPECT_EQ(IceError(IceErrorCode::ErrIceWriteStunMessage).variant_name().size(), 22u);
}

TEST(IceError, WrappingVariantsPrintTheInnerErrorsOwnWords) {
  const auto empty_number = parse_u16("");
  ASSERT_FALSE(empty_number);
  const auto bad_address = parse_ip("1.2.3");
  ASSERT_FALSE(bad_address);
  const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
  // The text for a system error differs between platforms, so the expected strings are built from
  // it and not written out.
  const std::string refused_text = refused.message();
  // Any error code of the URL parser serves; a generic one stands in.
  const boost::system::error_code url_fault =
      boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  Error stun_cause("missing USERNAME");
  // With a code set, the variant name shows it before the quoted text, as in `stun:3 "missing
  // USERNAME"`. The inner errors without a code show the quoted text alone.
  stun_cause.set_code(ErrorCode{"stun", 3});

  // Number, address and I/O errors get a prefix such as "parse int: " in front of the inner words;
  // the other wrapping variants pass the inner message on unchanged.
  const struct {
    IceError error;
    IceErrorCode code;
    std::string message;
    std::string name;
  } cases[] = {
      {empty_number.error(), IceErrorCode::ParseInt,
       "parse int: cannot parse integer from empty string", "ParseInt(Empty)"},
      {bad_address.error(), IceErrorCode::ParseIp, "parse addr: invalid IP address syntax",
       "ParseIp(Ip)"},
      {refused, IceErrorCode::Io, "io error: " + refused_text,
       "Io(system:" + std::to_string(ECONNREFUSED) + " \"" + refused_text + "\")"},
      {UrlParseError{url_fault}, IceErrorCode::ParseUrl, url_fault.message(),
       "ParseUrl(" + std::string(url_fault.category().name()) + ":" +
           std::to_string(url_fault.value()) + ")"},
      {UtilError{Error("buffer: full")}, IceErrorCode::Util, "buffer: full",
       "Util(\"buffer: full\")"},
      {StunError{stun_cause}, IceErrorCode::Stun, "missing USERNAME",
       "Stun(stun:3 \"missing USERNAME\")"},
      {MdnsError{Error("mDNS: connection is closed")}, IceErrorCode::Mdns,
       "mDNS: connection is closed", "Mdns(\"mDNS: connection is closed\")"},
      {TurnError{Error("allocation refused").wrap("turn allocate")}, IceErrorCode::Turn,
       "turn allocate: allocation refused", "Turn(\"turn allocate: allocation refused\")"},
      {IceError::other("could not parse type: x"), IceErrorCode::Other, "could not parse type: x",
       "Other(\"could not parse type: x\")"},
      {IceError::other(""), IceErrorCode::Other, "", "Other(\"\")"},
      {IceErrorCode::Other, IceErrorCode::Other, "", "Other(\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.variant(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.variant_name(), c.name);
    // The code names the outer variant and not the inner error: the STUN row's own code 3 appears
    // only in its name.
    EXPECT_EQ(c.error.code(), (ErrorCode{"ice", static_cast<int>(c.code)}));
  }
}

TEST(IceError, TheCodeSurvivesWrappingAndTheInnerErrorIsKeptWhole) {
  // From here on the static type is the general `Error`. Wrapping puts the context before the
  // message but must leave the code alone, as `ice_error_code` finds the variant through it.
  Error wrapped = IceError(IceErrorCode::ErrWriting);
  wrapped.wrap("send keepalive");
  EXPECT_EQ(wrapped.to_string(), "send keepalive: error writing to");
  EXPECT_EQ(ice_error_code(wrapped), IceErrorCode::ErrWriting);
  // An error without an ICE code gives an empty result, so callers can tell a foreign error from a
  // variant.
  EXPECT_EQ(ice_error_code(Error("not ours")), std::nullopt);

  // The inner error can be taken out with its own type, so a caller can branch on the overflow
  // kind without reading the message.
  const IceError parse = IntParseError{IntParseError::Kind::PosOverflow};
  ASSERT_TRUE(std::holds_alternative<IntParseError>(parse.inner()));
  EXPECT_EQ(std::get<IntParseError>(parse.inner()).kind, IntParseError::Kind::PosOverflow);
}

}  // namespace
}  // namespace zb::ice
