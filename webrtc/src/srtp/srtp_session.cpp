/*
 * Wraps libsrtp for one call. SrtpSession::create() initialises the library, then opens an
 * outbound session from the local secrets and an inbound one from the remote secrets. The four
 * protect and unprotect methods each pick a libsrtp function, a session and size limits, and leave
 * the checks, the call and the error mapping to run().
 */
#include "srtp/srtp_session.hpp"

#include <fmt/format.h>

#include <climits>
#include <mutex>
#include <vector>

#include "webrtc_error.hpp"

namespace zb::webrtc {
namespace {

// The shortest lengths accepted: the fixed RTP header, and the first RTCP word plus the sender's
// SSRC.
constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kRtcpHeader = 8;

Error srtp_failure(WebrtcFault fault, srtp_err_status_t status) {
  return transport_error(fault, fmt::format("libsrtp status {}", static_cast<int>(status)));
}

// libsrtp is set up once for the process; every later session shares that outcome.
srtp_err_status_t init_once() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  // Concurrent first callers wait here until srtp_init() has returned, so the status is set before
  // anyone reads it. A failed start is not retried.
  std::call_once(once, [] { status = srtp_init(); });
  return status;
}

Result<srtp_t> open_session(const SrtpMasterSecrets& secrets, const std::vector<std::uint8_t>& key,
                            srtp_ssrc_type_t direction) {
  const SrtpSecretLengths lengths = srtp_secret_lengths(secrets.profile);
  // libsrtp receives only a pointer and reads as many bytes as the policy implies, so the length
  // must be right beforehand: 28 bytes for GCM, 30 for AES-CM.
  if (key.size() != lengths.key + lengths.salt) {
    return std::unexpected(transport_error(WebrtcFault::SrtpSetupFailed));
  }
  // Zeroing also leaves the policy's next pointer null, which ends the list that srtp_create()
  // walks.
  srtp_policy_t policy{};
  set_crypto_policies(secrets.profile, policy);
  policy.ssrc.type = direction;
  // libsrtp copies the key into its own state; it never writes through this pointer.
  policy.key = const_cast<unsigned char*>(key.data());
  policy.window_size = 0;  // libsrtp's default replay window of 128 packets
  policy.allow_repeat_tx = 0;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) {
    return std::unexpected(srtp_failure(WebrtcFault::SrtpSetupFailed, status));
  }
  // The raw session belongs to the caller, which must put it in a Handle to have it freed.
  return session;
}

using Operation = srtp_err_status_t (*)(srtp_t, void*, int*);

// Runs one libsrtp operation in place and returns the new packet length. `header` is the least
// length accepted, `room` the growth to allow for, and `failure` the fault for statuses without
// one of their own.
Result<std::size_t> run(Operation operation, srtp_t session, std::span<std::uint8_t> buffer,
                        std::size_t length, std::size_t header, std::size_t room,
                        WebrtcFault failure) {
  if (length < header || length > buffer.size()) {
    return std::unexpected(transport_error(WebrtcFault::SrtpNotRtp));
  }
  // The check above ensures length <= buffer.size(), so this subtraction cannot wrap. The second
  // test keeps the grown length within the int that libsrtp uses.
  if (buffer.size() - length < room || length > INT_MAX - room) {
    return std::unexpected(transport_error(WebrtcFault::SrtpNoRoom));
  }
  int size = static_cast<int>(length);
  const srtp_err_status_t status = operation(session, buffer.data(), &size);
  if (status == srtp_err_status_ok) return static_cast<std::size_t>(size);
  // One status means the index was already seen, the other that it is too old for the replay
  // window; both are reported as a replay.
  if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) {
    return std::unexpected(srtp_failure(WebrtcFault::SrtpReplay, status));
  }
  if (status == srtp_err_status_auth_fail) {
    return std::unexpected(srtp_failure(WebrtcFault::SrtpAuthFailed, status));
  }
  return std::unexpected(srtp_failure(failure, status));
}

}  // namespace

void set_crypto_policies(SrtpProfile profile, srtp_policy_t& policy) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
}

Result<SrtpSession> SrtpSession::create(const SrtpMasterSecrets& secrets) {
  if (const srtp_err_status_t status = init_once(); status != srtp_err_status_ok) {
    return std::unexpected(srtp_failure(WebrtcFault::SrtpSetupFailed, status));
  }
  auto outbound = open_session(secrets, secrets.local, ssrc_any_outbound);
  if (!outbound) return std::unexpected(std::move(outbound.error()));
  // Owned before the inbound session is opened, so a failure there still frees this one.
  Handle outbound_handle(*outbound);
  auto inbound = open_session(secrets, secrets.remote, ssrc_any_inbound);
  if (!inbound) return std::unexpected(std::move(inbound.error()));
  return SrtpSession(secrets.profile, std::move(outbound_handle), Handle(*inbound));
}

Result<std::size_t> SrtpSession::protect_rtp(std::span<std::uint8_t> buffer, std::size_t length) {
  // RTP and RTCP share the outbound session, and both demand kMaxTrailer spare bytes, even where
  // the profile adds fewer.
  return run(srtp_protect, outbound_.get(), buffer, length, kRtpHeader, kMaxTrailer,
             WebrtcFault::SrtpProtectFailed);
}

Result<std::size_t> SrtpSession::protect_rtcp(std::span<std::uint8_t> buffer, std::size_t length) {
  return run(srtp_protect_rtcp, outbound_.get(), buffer, length, kRtcpHeader, kMaxTrailer,
             WebrtcFault::SrtpProtectFailed);
}

Result<std::size_t> SrtpSession::unprotect_rtp(std::span<std::uint8_t> buffer, std::size_t length) {
  // Opening only shortens a packet, so no room is asked for: with GCM's 16-byte tag, 188 bytes
  // become 172.
  return run(srtp_unprotect, inbound_.get(), buffer, length, kRtpHeader, 0,
             WebrtcFault::SrtpUnprotectFailed);
}

Result<std::size_t> SrtpSession::unprotect_rtcp(std::span<std::uint8_t> buffer,
                                                std::size_t length) {
  return run(srtp_unprotect_rtcp, inbound_.get(), buffer, length, kRtcpHeader, 0,
             WebrtcFault::SrtpUnprotectFailed);
}

}  // namespace zb::webrtc
