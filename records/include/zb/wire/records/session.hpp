#pragma once

// The login session of the device (activation, the stored session, refresh, the credentials of
// a linked device) and the update manifest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// The body of POST "/v1/activate". Written only.
struct ActivateRequest {
  std::string invite_token;
  std::string display_name;
  std::array<std::uint8_t, 32> device_public_key{};
};

std::string write_activate_request(const ActivateRequest& request);

template <JsonBodyRequest Request>
void json_body_activate(Request& request, const ActivateRequest& body) {
  set_written_json_body(request, [&] { return write_activate_request(body); });
}

// The reply to an activation.
struct ActivateResponse {
  Uuid user_id;
  Uuid device_id;
  std::string access_token;

  static constexpr bool read_only = true;
  friend bool operator==(const ActivateResponse&, const ActivateResponse&) = default;
  static constexpr auto wire() {
    return record<ActivateResponse>("ActivateResponse",
                                    required("user_id", &ActivateResponse::user_id),
                                    required("device_id", &ActivateResponse::device_id),
                                    required("access_token", &ActivateResponse::access_token));
  }
};

// The activation shows this status text when its reply does not read.
inline constexpr std::string_view kActivationReplyInvalid = "Некорректный ответ сервера";

// The login session as the credential store keeps it. Every key is always written: an empty
// refresh token as "" and an unknown expiry as null. The expiry texts are kept as the server
// sent them. It holds secrets, so it has no text form but its stored JSON.
struct StoredSession {
  std::uint8_t version = 1;
  std::string access_token;
  std::string refresh_token;  // empty: the session cannot be refreshed
  std::optional<std::string> access_expires_at;
  std::optional<std::string> refresh_expires_at;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
  static constexpr auto wire() {
    using S = StoredSession;
    return record<S>("StoredSession", required("version", &S::version),
                     required("access_token", &S::access_token),
                     defaulted("refresh_token", &S::refresh_token),
                     optional("access_expires_at", &S::access_expires_at, Emit::null_if_absent),
                     optional("refresh_expires_at", &S::refresh_expires_at, Emit::null_if_absent));
  }
};

// The credential-store entry that holds the session.
inline constexpr std::string_view kSessionCredentialService = "com.tullavar.zembrik";
inline constexpr std::string_view kSessionCredentialAccount = "default-session";

std::string write_stored_session(const StoredSession& session);
// The session loader: the stored text read as a StoredSession, or, when it does not read for
// whatever reason, a version-0 session whose access token is the whole text. The failure is
// dropped unseen: the text is a secret and goes into no message.
StoredSession stored_session_from_text(std::string_view stored);

// The reply of POST "/v2/sessions/refresh"; all four keys are required.
struct RefreshedSession {
  std::string access_token;
  std::string refresh_token;
  std::string access_expires_at;
  std::string refresh_expires_at;

  static constexpr bool read_only = true;
  friend bool operator==(const RefreshedSession&, const RefreshedSession&) = default;
  static constexpr auto wire() {
    using S = RefreshedSession;
    return record<S>("RefreshedSession", required("access_token", &S::access_token),
                     required("refresh_token", &S::refresh_token),
                     required("access_expires_at", &S::access_expires_at),
                     required("refresh_expires_at", &S::refresh_expires_at));
  }
};

inline constexpr std::string_view kDecodeRefreshedSession = "decode refreshed device session";

// The reply of POST "/v2/device-links/{id}/approve": the short-lived credential for the target.
struct BootstrapCredential {
  std::string bootstrap_credential;  // 32-byte value text
  std::string expires_at;

  static constexpr bool read_only = true;
  friend bool operator==(const BootstrapCredential&, const BootstrapCredential&) = default;
  static constexpr auto wire() {
    return record<BootstrapCredential>(
        "BootstrapCredential",
        required("bootstrap_credential", &BootstrapCredential::bootstrap_credential),
        required("expires_at", &BootstrapCredential::expires_at));
  }
};

inline constexpr std::string_view kDecodeApprovedDeviceLink = "decode approved device link";

// The reply of POST "/v2/device-links/{id}/consume": the target's first session.
struct LinkedDeviceCredentials {
  Uuid device_id;
  std::string access_token;
  std::string refresh_token;
  // Absent or null: none, kept so in the stored session.
  std::optional<std::string> access_expires_at;
  std::optional<std::string> refresh_expires_at;
  RevocationBoundary boundary;

  static constexpr bool read_only = true;
  friend bool operator==(const LinkedDeviceCredentials&, const LinkedDeviceCredentials&) = default;
  static constexpr auto wire() {
    using L = LinkedDeviceCredentials;
    return record<L>(
        "LinkedDeviceCredentials", required("device_id", &L::device_id),
        required("access_token", &L::access_token), required("refresh_token", &L::refresh_token),
        optional("access_expires_at", &L::access_expires_at, Emit::null_if_absent),
        optional("refresh_expires_at", &L::refresh_expires_at, Emit::null_if_absent),
        required("boundary", &L::boundary));
  }
};

inline constexpr std::string_view kDecodeLinkedDeviceCredentials =
    "decode linked-device credentials";

// The sessions that the activation, the consumption of a device link and a refresh save.
StoredSession session_after_activation(const ActivateResponse& reply);
StoredSession session_after_link(const LinkedDeviceCredentials& reply);
StoredSession session_after_refresh(const RefreshedSession& reply);

// The update manifest "/windows-update.json". `installerUrl` is the one camel-case key.
struct WindowsUpdateManifest {
  std::string version;
  std::string installer_url;
  std::string sha256;

  static constexpr bool read_only = true;
  friend bool operator==(const WindowsUpdateManifest&, const WindowsUpdateManifest&) = default;
  static constexpr auto wire() {
    using M = WindowsUpdateManifest;
    return record<M>("WindowsUpdateManifest", required("version", &M::version),
                     required("installerUrl", &M::installer_url), required("sha256", &M::sha256));
  }
};

}  // namespace zb::wire
