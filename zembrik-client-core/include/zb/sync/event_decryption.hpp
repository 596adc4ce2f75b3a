#pragma once

// The decryption stage of a pass: every cached event without plaintext is opened against its
// conversation's verified delivery roster, and the plaintexts are stored together with the
// encryption state that produced them, in one transaction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/net/api_client.hpp"

namespace zb::sync {

inline constexpr std::string_view kSenderNotInRoster =
    "event sender is absent from verified delivery roster";
inline constexpr std::string_view kGroupEnvelopeMismatch = "group envelope binding mismatch";
inline constexpr std::string_view kGroupEnvelopeNoEntry =
    "group envelope has no entry for this device";

// The rosters of all conversations with pending events are fetched first and held against
// their accounts' verified trust chains (a sender that the chains do not back is never
// decrypted from: its events stay pending and are logged by id); only then is the
// encryption-state lock taken for decrypting and saving. A conversation whose roster cannot be
// fetched or verified keeps its events pending, as does an event whose sender is not in its
// roster: those can heal, and the next pass tries them again from the store while the other
// conversations decrypt now. An event that does not decode or decrypt is left out too: it is
// logged by id, whatever its attempt changed in the state is undone, and it is recorded as
// failed, which later passes skip until a message of the same sender opens.
// Returns the number stored; fails only when the store or the encryption state fails.
boost::asio::awaitable<Result<std::uint64_t>> decrypt_pending_events(const net::ApiClient& client);

}  // namespace zb::sync
