#pragma once

// The SRTP and SRTCP sessions of one call on libsrtp2 (RFC 3711): one outbound session for
// every SSRC this side sends and one inbound session for every SSRC the peer sends, each with
// libsrtp's replay window. Packets are protected and opened in place.

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "srtp/srtp_secrets.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

// Sets the RTP and RTCP crypto policies of `profile` in `policy`.
void set_crypto_policies(SrtpProfile profile, srtp_policy_t& policy);

class SrtpSession {
 public:
  // The room that protecting may add after a packet, for RTP and RTCP alike: the tag and key
  // identifier, and for SRTCP its 4-byte index.
  static constexpr std::size_t kMaxTrailer = SRTP_MAX_TRAILER_LEN + 4;

  // The keys stay with libsrtp; `secrets` may be wiped afterwards.
  static Result<SrtpSession> create(const SrtpMasterSecrets& secrets);

  SrtpProfile profile() const { return profile_; }

  // `buffer` holds a packet in its first `length` bytes and kMaxTrailer bytes of room after
  // it; the packet is protected in place and its new length returned. A packet that repeats
  // an (SSRC, index) already protected is refused, so no nonce is used twice.
  Result<std::size_t> protect_rtp(std::span<std::uint8_t> buffer, std::size_t length);
  Result<std::size_t> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t length);
  // Opens the protected packet in the first `length` bytes of `buffer` in place and gives the
  // plain length; a replayed, forged or damaged packet is refused.
  Result<std::size_t> unprotect_rtp(std::span<std::uint8_t> buffer, std::size_t length);
  Result<std::size_t> unprotect_rtcp(std::span<std::uint8_t> buffer, std::size_t length);

 private:
  struct SrtpDeleter {
    void operator()(srtp_ctx_t_* session) const { srtp_dealloc(session); }
  };
  using Handle = std::unique_ptr<srtp_ctx_t_, SrtpDeleter>;

  SrtpSession(SrtpProfile profile, Handle outbound, Handle inbound)
      : profile_(profile), outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

  SrtpProfile profile_;
  Handle outbound_;
  Handle inbound_;
};

}  // namespace zb::webrtc
