// No text of the media layer contains a word by which the call-error humanizer classes a
// failure as a microphone or key fault: a network-side failure must be shown as one.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "negotiation/negotiation.hpp"
#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

constexpr std::array<std::string_view, 8> kPrivacyWords = {
    "key", "ключ", "access", "permission", "decrypt", "e2ee", "microphone", "микрофон"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string> every_text() {
  std::vector<std::string> texts;
  for (int i = 0; i < static_cast<int>(WebrtcFault::kCount); ++i) {
    const auto fault = static_cast<WebrtcFault>(i);
    texts.push_back(sdp_error(1, fault).to_string());
    texts.push_back(negotiation_error(fault).to_string());
  }
  for (int op = 0; op <= static_cast<int>(SignalingOperation::SetRemoteAnswer); ++op) {
    for (int state = 0; state <= static_cast<int>(SignalingState::HaveRemoteOffer); ++state) {
      texts.push_back(
          signaling_error(static_cast<SignalingOperation>(op), static_cast<SignalingState>(state))
              .to_string());
    }
  }
  return texts;
}

TEST(WebrtcErrorTexts, NoTextReadsAsAPrivacyFault) {
  const auto texts = every_text();
  for (const auto& text : texts) {
    // The layer's texts are ASCII, so lowering ASCII lowers them whole.
    const std::string lowered = ascii_lower(text);
    for (const auto word : kPrivacyWords) {
      EXPECT_EQ(lowered.find(word), std::string::npos) << text << " contains " << word;
    }
  }
}

TEST(WebrtcErrorTexts, EveryFaultHasItsOwnTextAndCode) {
  std::vector<std::string_view> seen;
  for (int i = 0; i < static_cast<int>(WebrtcFault::kCount); ++i) {
    const auto fault = static_cast<WebrtcFault>(i);
    const std::string_view text = fault_text(fault);
    EXPECT_FALSE(text.empty()) << i;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
    EXPECT_TRUE(is_webrtc_fault(sdp_error(3, fault), fault));
    EXPECT_EQ(sdp_error(3, fault).to_string(), "invalid SDP: line 3: " + std::string(text));
  }
}

}  // namespace
}  // namespace zb::webrtc
