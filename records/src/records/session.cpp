/*
 * Writes the activation body and the stored session, and builds a StoredSession from each reply
 * that brings new tokens. Sessions built from replies carry 1 as their first member, while stored
 * text that does not read as a session record is wrapped with 0 there.
 */
#include "zb/wire/records/session.hpp"

namespace zb::wire {
namespace {

// The keys of the activation body, declared here only: the program never reads one.
struct ActivateRequestWire {
  std::string invite_token;
  std::string display_name;
  std::vector<std::uint8_t> device_public_key;

  static constexpr auto wire() {
    using A = ActivateRequestWire;
    return record<A>("ActivateRequest", required("invite_token", &A::invite_token),
                     required("display_name", &A::display_name),
                     required("device_public_key", &A::device_public_key));
  }
};

}  // namespace

std::string write_activate_request(const ActivateRequest& request) {
  const auto& key = request.device_public_key;
  // The key bytes are copied into a vector, the type the wire struct declares for them.
  return write(
      ActivateRequestWire{request.invite_token, request.display_name, {key.begin(), key.end()}});
}

std::string write_stored_session(const StoredSession& session) {
  return write(session);
}

StoredSession stored_session_from_text(std::string_view stored) {
  auto session = read<StoredSession>(stored);
  // A failed read is not reported: the whole text is kept, in the member where the other builders
  // put the access token.
  if (session) return std::move(*session);
  return StoredSession{0, std::string(stored), {}, std::nullopt, std::nullopt};
}

StoredSession session_after_activation(const ActivateResponse& reply) {
  // This reply supplies only an access token here, so the refresh token stays empty and both
  // expiry times are absent.
  return StoredSession{1, reply.access_token, {}, std::nullopt, std::nullopt};
}

StoredSession session_after_link(const LinkedDeviceCredentials& reply) {
  return StoredSession{1, reply.access_token, reply.refresh_token, reply.access_expires_at,
                       reply.refresh_expires_at};
}

StoredSession session_after_refresh(const RefreshedSession& reply) {
  return StoredSession{1, reply.access_token, reply.refresh_token, reply.access_expires_at,
                       reply.refresh_expires_at};
}

}  // namespace zb::wire
