/*
 * Compares the labelled hash with a plain SHA-256 over framing written out by hand, and checks the
 * numbers and texts of the error codes. The framing is a two-byte label length, the label, then a
 * four-byte length before every part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_test_support.hpp"
#include "zb/device_trust/error.hpp"
#include "zb/device_trust/mdtp_hash.hpp"

namespace {

using namespace trust_test;
using zb::device_trust::DeviceTrustError;
using zb::device_trust::mdtp_hash;

TEST(MdtpHash, ReproducesTheWorkedExample) {
  // 00 0c is the label length 12, followed by twelve label bytes, 00 00 00 03 and the three bytes
  // of "abc". The next line rebuilds the same input with the helpers, which checks them before
  // other tests rely on them.
  const Bytes input = from_hex("000c4d445450312f62756e646c6500000003616263");
  EXPECT_EQ(input, cat({be(12, 2), text("MDTP1/bundle"), be(3, 4), text("abc")}));
  const Digest32 digest = mdtp_hash("MDTP1/bundle", {text("abc")});
  EXPECT_EQ(to_hex(digest), "104b6643ee4741df22f3ac92613c49171c5d0e61f7c923985571fc1002b3ef9e");
  EXPECT_EQ(digest, sha256(input));
}

TEST(MdtpHash, FramesEveryPartWithItsLength) {
  // A zero byte inside the second part shows that parts are measured by their length and not ended
  // by a zero.
  const Bytes first = text("account-"), second = from_hex("00 ff 10");
  const Bytes input = cat({be(21, 2), text("MDTP1/transition-hash"), be(first.size(), 4), first,
                           be(second.size(), 4), second});
  EXPECT_EQ(mdtp_hash("MDTP1/transition-hash", {first, second}), sha256(input));
}

TEST(MdtpHash, EmptyPartsAndEmptyListHashOnlyTheirFraming) {
  // No count of parts is hashed. An empty list leaves 14 bytes of label framing, while one empty
  // part adds a four-byte zero length for 18, so the two digests differ.
  EXPECT_EQ(mdtp_hash("MDTP1/origin", {}), sha256(cat({be(12, 2), text("MDTP1/origin")})));
  EXPECT_EQ(mdtp_hash("MDTP1/origin", {Bytes{}}),
            sha256(cat({be(12, 2), text("MDTP1/origin"), be(0, 4)})));
  EXPECT_NE(mdtp_hash("MDTP1/origin", {}), mdtp_hash("MDTP1/origin", {Bytes{}}));
}

TEST(MdtpHash, PartBoundariesAndLabelsSeparateDigests) {
  // The same concatenated bytes split differently must not collide.
  EXPECT_NE(mdtp_hash("MDTP1/bundle", {text("abc"), text("def")}),
            mdtp_hash("MDTP1/bundle", {text("ab"), text("cdef")}));
  // Both labels are 12 bytes long, so the digests differ through the label's text and not through
  // its length.
  EXPECT_NE(mdtp_hash("MDTP1/bundle", {text("abc")}), mdtp_hash("MDTP1/origin", {text("abc")}));
}

TEST(MdtpHashDeathTest, RefusesALabelTooLongToFrame) {
  // One more than the 65535 that two bytes can hold; a wrapped length would be written as 0. The
  // call ends the process and returns no error, hence a death test.
  const std::string label(65536, 'a');
  EXPECT_DEATH(mdtp_hash(label, {}), "protocol labels fit u16");
}

TEST(DeviceTrustError, MessagesAreTheFixedTexts) {
  struct Case {
    DeviceTrustError code;
    int value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {DeviceTrustError::NonCanonicalOrigin, 0, "origin is not canonical MDTP v1 ASCII"},
      {DeviceTrustError::NotUniqueSuccessor, 1, "transition is not the unique successor of its parent"},
      {DeviceTrustError::InvalidCanonicalObject, 2, "invalid canonical object"},
      {DeviceTrustError::HkdfOutputFailed, 3, "HKDF output failed"},
      {DeviceTrustError::InvalidTransitionSignature, 4, "invalid transition signature"},
      {DeviceTrustError::FrameContextMismatch, 5,
       "transport frame context does not match the link transcript"},
      {DeviceTrustError::FrameTypeMismatch, 6, "transport frame type does not match its payload"},
  };
  for (const auto& c : cases) {
    // Comparing the number catches a reordered or inserted enumerator, which a comparison by name
    // would let through.
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    EXPECT_EQ(zb::device_trust::device_trust_error_message(c.code), c.message);
    // The fixed text becomes the cause, and no context is added on the way.
    const zb::Error error = zb::device_trust::to_error(c.code);
    EXPECT_EQ(error.cause(), c.message);
    EXPECT_TRUE(error.contexts().empty());
  }
}

}  // namespace
