#pragma once

// The trusted device's second half of linking, once its user has confirmed the words: wait for
// the new device's claim and check it against the handshake, prepare the approval once (ADMIT,
// issuer approval, presence answer, idempotency key) and keep it, post it until an answer is
// stored, then run the issuer's half of the key-setup exchange. A failed attempt hands both
// records back, so that the next one repeats the request byte for byte.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::linking {

inline constexpr std::string_view kNoLocalIdentity = "local identity is unavailable";
inline constexpr std::string_view kNoVerifiedRoster = "verified roster is unavailable";
inline constexpr std::string_view kLinkExpiredBeforeApproval =
    "device link expired before target approval";
// The new device went back (or the link was cancelled otherwise) before its claim showed.
inline constexpr std::string_view kLinkCancelledBeforeApproval =
    "device link cancelled before target approval";
inline constexpr std::string_view kNoTargetBundle = "target bundle is unavailable";
inline constexpr std::string_view kBundleNotCanonical = "target bundle is not canonical MDTP v1";
inline constexpr std::string_view kNoTargetPop = "target PoP is unavailable";
inline constexpr std::string_view kClaimContradictsTranscript =
    "server link status contradicts the Noise transcript";
inline constexpr std::string_view kNoServerTranscript = "server transcript is unavailable";
inline constexpr std::string_view kInvalidPendingAdmit = "invalid pending ADMIT";

inline constexpr multi_device::EndpointPhrases kApproveLinkCall{
    "approve device link", "device link approval rejected", "decode approved device link"};
// The answer is two short texts.
inline constexpr std::uint64_t kApproveLinkBodyLimit = 4 * 1024;

// What the bridge hands the task; the task owns it.
struct LinkApprovalInput {
  store::LocalStore store;
  std::string access_token;
  IssuedDeviceLink link;  // a copy: the bridge keeps its own
  net::PickleKey pickle_key{};
  Uuid device_id;  // this device
};

// The new device as its claim shows it, checked against the handshake.
struct CheckedClaim {
  device_trust::DeviceBundle bundle;
  device_trust::Digest32 transcript_hash{};  // T
  device_trust::Signature64 target_pop{};
};

// The claim checks, in their order, of a summary that holds a transcript hash and a PoP.
Result<CheckedClaim> check_link_claim(const wire::DeviceLinkSummary& summary,
                                      const IssuerHandshake& handshake);

// The approval request of a prepared approval, as every attempt sends it.
wire::LinkApprovalRequest approval_request(const LinkApprovalRetry& retry);

// One attempt. The retry record is filled once the ADMIT, the issuer approval, the presence
// challenge's id and signature and the idempotency key all exist, and from then on survives
// every failure; the handshake keeps whatever nonces the attempt used.
boost::asio::awaitable<Status> approve_link_as_issuer(const LinkApprovalInput& input,
                                                      IssuerHandshake& handshake,
                                                      std::optional<LinkApprovalRetry>& retry,
                                                      const LinkingServices& services);

// A failed approval: the outermost phrase, with both records as the attempt left them.
struct LinkApprovalFailure {
  std::string text;
  IssuerHandshake handshake;
  std::optional<LinkApprovalRetry> retry;
};

// Success drops both records; failure hands them back.
using LinkApprovalOutcome = std::expected<void, LinkApprovalFailure>;

boost::asio::awaitable<LinkApprovalOutcome> run_link_approval(
    LinkApprovalInput input, IssuerHandshake handshake, std::optional<LinkApprovalRetry> retry,
    const LinkingServices& services);

}  // namespace zb::linking
