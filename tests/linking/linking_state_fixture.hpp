#pragma once

// What the linking-state tests share: a bridge double that logs every change the state makes to
// it (and fails a release of `busy` that nothing holds), a consent gate that answers as scripted
// and records its prompts, and small pending records told apart by their words and ids.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/linking/linking_state.hpp"
#include "zb/base/uuid.hpp"

namespace linking_test {

using namespace zb;
using namespace zb::linking;

inline std::string_view property_name(LinkText property) {
  switch (property) {
    case LinkText::status: return "status";
    case LinkText::device_id: return "device_id";
    case LinkText::display_name: return "display_name";
    case LinkText::device_link_state: return "device_link_state";
    case LinkText::device_link_code: return "device_link_code";
    case LinkText::device_link_sas: return "device_link_sas";
    case LinkText::target_link_state: return "target_link_state";
    case LinkText::target_link_sas: return "target_link_sas";
    case LinkText::device_trust_state: return "device_trust_state";
  }
  return "?";
}

inline std::string_view property_name(LinkFlag property) {
  switch (property) {
    case LinkFlag::activated: return "activated";
    case LinkFlag::e2ee_ready: return "e2ee_ready";
    case LinkFlag::online: return "online";
  }
  return "?";
}

// The bridge's state with the values of a fresh start. `changes` logs each setter call as
// "name=value" ("busy+" and "busy-" for the holds; the secrets by name only).
class BridgeDouble final : public LinkingBridge {
 public:
  const std::optional<store::LocalStore>& store() const override { return store_handle; }
  const std::optional<std::string>& access_token() const override { return token; }
  void set_access_token(std::string value) override {
    token = std::move(value);
    changes.push_back("access_token");
  }
  const std::optional<net::PickleKey>& pickle_key() const override { return key; }
  void set_pickle_key(const net::PickleKey& value) override {
    key = value;
    changes.push_back("pickle_key");
  }
  std::string_view server_origin() const override { return origin; }

  std::string text(LinkText property) const override {
    const auto found = texts.find(property);
    return found == texts.end() ? std::string() : found->second;
  }
  void set_text(LinkText property, std::string_view value) override {
    texts[property] = std::string(value);
    changes.push_back(fmt::format("{}={}", property_name(property), value));
    if (property == LinkText::device_link_state) link_states.emplace_back(value);
  }
  bool flag(LinkFlag property) const override {
    const auto found = flags.find(property);
    return found != flags.end() && found->second;
  }
  void set_flag(LinkFlag property, bool value) override {
    flags[property] = value;
    changes.push_back(fmt::format("{}={}", property_name(property), value));
  }
  std::int32_t account_device_count() const override { return count; }
  void set_account_device_count(std::int32_t value) override {
    count = value;
    changes.push_back(fmt::format("account_device_count={}", value));
  }

  bool busy() const override { return holds > 0; }
  void hold_busy() override {
    ++holds;
    changes.push_back("busy+");
  }
  void release_busy() override {
    if (holds == 0) ADD_FAILURE() << "busy released without a hold";
    else --holds;
    changes.push_back("busy-");
  }

  std::string state() const { return text(LinkText::device_link_state); }
  std::string target_state() const { return text(LinkText::target_link_state); }

  std::optional<store::LocalStore> store_handle;
  std::optional<std::string> token;
  std::optional<net::PickleKey> key;
  std::string origin = "https://chat.example.org";
  std::map<LinkText, std::string> texts{{LinkText::device_link_state, "idle"},
                                        {LinkText::target_link_state, "idle"},
                                        {LinkText::device_trust_state, "not_verified"}};
  std::map<LinkFlag, bool> flags;
  std::int32_t count = 0;
  int holds = 0;
  std::vector<std::string> changes;
  std::vector<std::string> link_states;  // every value device_link_state took, in order
};

// Answers each prompt with the next scripted answer, allowing once they run out.
class ScriptedGate {
 public:
  void refuse_next(std::string text) { answers_.push_back(std::unexpected(std::move(text))); }
  platform::ConsentResult answer(std::string_view prompt) {
    prompts.emplace_back(prompt);
    if (answers_.empty()) return {};
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<platform::ConsentResult> answers_;
};

// A gated start as the bridge makes it: the consent asked, then answered at once by the gate;
// none when the state asked no consent.
template <class Start>
auto consented(LinkingState& state, ScriptedGate& gate, ConsentFor operation, Start start)
    -> decltype(start(std::declval<const ConsentTicket&>(),
                      std::declval<const platform::ConsentResult&>())) {
  const auto ticket = state.ask_consent(operation);
  if (!ticket) return std::nullopt;
  return start(*ticket, gate.answer(ticket->prompt));
}

inline Uuid uuid(int n) {
  return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)).value();
}

inline IssuedDeviceLink issued(int n) {
  return {SecretText(fmt::format("MD1-TEST-{:04}", n)), uuid(100 + n), {}, 1'000'000 + n};
}

inline IssuerHandshake handshake(std::string words) {
  return {std::move(words), multi_device::NoiseTransport({}, {}), {}, uuid(7), {}};
}

// A retry state told apart by its idempotency key.
inline LinkApprovalRetry retry(int n) {
  LinkApprovalRetry state;
  state.idempotency_key = uuid(200 + n);
  return state;
}

inline PendingTargetLink pending(std::string words) {
  return {{"https://chat.example.org", uuid(1), uuid(2), {}},
          {{}, std::move(words), multi_device::NoiseTransport({}, {}), {}},
          "Ноутбук",
          {}};
}

inline DeviceLinkCreation created(int n, std::string words) {
  return CreatedDeviceLink{issued(n), handshake(std::move(words))};
}

inline LinkApprovalOutcome approval_failed(std::string text, std::string words, int retry_n) {
  return std::unexpected(LinkApprovalFailure{std::move(text), handshake(std::move(words)),
                                             retry(retry_n)});
}

// The successes without a value (an empty optional would be a fault).
inline LinkApprovalOutcome approved() { return {}; }
inline DeviceLinkCancellation cancel_accepted() { return {}; }

inline wire::DeviceLinkSummary summary(const Uuid& link_id, wire::LinkState state) {
  wire::DeviceLinkSummary answer;
  answer.link_id = link_id;
  answer.state = state;
  return answer;
}

inline wire::AccountDevice device_row(int n, std::string name, bool current = false) {
  return {uuid(300 + n), std::move(name), "linux", wire::DeviceState::active, {1'000},
          std::nullopt, current};
}

// One device's linking state over the doubles, with every input an issuer needs.
struct Scene {
  Scene() {
    bridge.store_handle = store::LocalStore{"/nonexistent/client.sqlite3"};
    bridge.token = "access-token";
    bridge.key = net::PickleKey{};
    bridge.texts[LinkText::device_id] = uuid(1).to_string();
  }

  // A new device: a store, nothing else.
  static void as_new_device(Scene& scene) {
    scene.bridge.token.reset();
    scene.bridge.key.reset();
    scene.bridge.texts.erase(LinkText::device_id);
  }

  template <class Start>
  auto consented(ConsentFor operation, Start start) {
    return linking_test::consented(state, gate, operation, std::move(start));
  }
  std::optional<DeviceLinkCreationOrder> begin_device_link(std::string name, std::string platform) {
    return consented(ConsentFor::add_device, [&](const auto& ticket, const auto& consent) {
      return state.begin_device_link(ticket, consent, std::move(name), std::move(platform));
    });
  }
  std::optional<LinkApprovalOrder> approve_device_link() {
    return consented(ConsentFor::approve_device, [&](const auto& ticket, const auto& consent) {
      return state.approve_device_link(ticket, consent);
    });
  }
  std::optional<TargetLinkCompletionOrder> confirm_existing_account_sas() {
    return consented(ConsentFor::connect_this_device,
                     [&](const auto& ticket, const auto& consent) {
                       return state.confirm_existing_account_sas(ticket, consent);
                     });
  }
  std::optional<DeviceRevocationOrder> deactivate_account_device(std::string_view device_id) {
    return consented(ConsentFor::deactivate_device, [&](const auto& ticket, const auto& consent) {
      return state.deactivate_account_device(ticket, consent, device_id);
    });
  }

  CreationTicket begin() {
    auto order = begin_device_link("Ноутбук", "linux");
    EXPECT_TRUE(order) << "the creation did not start";
    return order ? order->ticket : CreationTicket{};
  }
  // A creation of link n whose progress arrived.
  CreationTicket link_created(int n) {
    const CreationTicket ticket = begin();
    state.apply_device_link_progress(ticket, issued(n));
    return ticket;
  }
  // A creation of link n whose words are shown.
  CreationTicket words_shown(int n, std::string words = "a-b-c-d / e-f-g-h") {
    const CreationTicket ticket = link_created(n);
    state.apply_begin_device_link_result(ticket, created(n, std::move(words)));
    return ticket;
  }
  IssuedLinkTicket approving() {
    auto order = approve_device_link();
    EXPECT_TRUE(order) << "the approval did not start";
    if (!order) return {};
    approval_words = order->handshake.sas_text;
    approval_retry_key = order->retry ? std::optional(order->retry->idempotency_key) : std::nullopt;
    return order->ticket;
  }
  IssuedLinkTicket cancelling() {
    auto order = state.cancel_device_link();
    EXPECT_TRUE(order) << "the cancellation did not start";
    return order ? order->ticket : IssuedLinkTicket{};
  }
  StatusTicket polling() {
    auto order = state.refresh_device_link();
    EXPECT_TRUE(order) << "the status poll did not start";
    return order ? order->ticket : StatusTicket{};
  }

  std::string code(int n = 0) const {
    return std::string(multi_device::format_manual_link_code(bridge.origin, uuid(1), uuid(2 + n),
                                                             {})
                           .value());
  }
  JoinTicket joining() {
    auto order = state.connect_existing_account(code(), "Ноутбук");
    EXPECT_TRUE(order) << "the join did not start";
    return order ? order->ticket : JoinTicket{};
  }
  void words_ready(std::string words = "a-b-c-d / e-f-g-h") {
    join_ticket = joining();
    watch = state.apply_connect_existing_account_result(join_ticket, pending(std::move(words)));
  }
  void claiming() {
    auto order = confirm_existing_account_sas();
    EXPECT_TRUE(order) << "the completion did not start";
  }

  BridgeDouble bridge;
  ScriptedGate gate;
  LinkingState state{bridge};
  LinkActions actions;
  // What the last approval order carried.
  std::string approval_words;
  std::optional<Uuid> approval_retry_key;
  // Tickets an event kept for a later one.
  CreationTicket creation_ticket;
  IssuedLinkTicket link_ticket;
  StatusTicket status_ticket;
  JoinTicket join_ticket;
  // The watch that the last words started.
  std::optional<TargetLinkWatchOrder> watch;
};

}  // namespace linking_test
