#pragma once

// The linking state of one ChatBackend and the bridge it sees: the store, the session and the
// encryption-state key of the backend state, the backend's properties, and the `busy` count.

#include <memory>

#include "backend/linking/linking_state.hpp"
#include "backend/platform/consent_gate.hpp"

class ChatBackend;

namespace zb::bridge {

class BackendLinkingBridge final : public linking::LinkingBridge {
 public:
  // The object outlives the bridge.
  explicit BackendLinkingBridge(ChatBackend& object) : object_(object) {}

  const std::optional<store::LocalStore>& store() const override;
  const std::optional<std::string>& access_token() const override;
  void set_access_token(std::string token) override;
  const std::optional<net::PickleKey>& pickle_key() const override;
  void set_pickle_key(const net::PickleKey& key) override;
  std::string_view server_origin() const override;

  std::string text(linking::LinkText property) const override;
  void set_text(linking::LinkText property, std::string_view value) override;
  bool flag(linking::LinkFlag property) const override;
  void set_flag(linking::LinkFlag property, bool value) override;
  std::int32_t account_device_count() const override;
  void set_account_device_count(std::int32_t count) override;

  bool busy() const override;
  void hold_busy() override;
  void release_busy() override;

 private:
  ChatBackend& object_;
};

// Both live as long as the backend state; the gate, which asks the user's consent, outlives
// them.
struct BackendLinking {
  BackendLinking(ChatBackend& object, platform::ConsentGate& consent_gate)
      : bridge(object), state(bridge), gate(consent_gate) {}
  BackendLinking(const BackendLinking&) = delete;
  BackendLinking& operator=(const BackendLinking&) = delete;

  BackendLinkingBridge bridge;
  linking::LinkingState state;
  platform::ConsentGate& gate;
};

// Builds the object's linking state over the environment's consent gate, seeded with the
// device rows that the start-up read found.
void attach_linking(ChatBackend& object);

}  // namespace zb::bridge
