/*
 * Gives the linking code its view of one ChatBackend. The store, session token and
 * encryption-state key are read and written directly in the backend state. Texts, flags and the
 * device count go through the object's property getters and setters instead, so a changed value
 * emits its signal. Busy holds join the same count as the backend's other operations.
 * attach_linking builds the bridge and the linking state as one unit; the ChatBackend constructor
 * calls it after the backend state exists.
 */
#include "bridge/backend_linking.hpp"

#include <stdexcept>
#include <utility>

#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/busy_operations.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"

namespace zb::bridge {
namespace {

using linking::LinkFlag;
using linking::LinkText;

using TextGetter = const QString& (ChatBackend::*)() const;
using TextSetter = void (ChatBackend::*)(const QString&);

// Keeping both member pointers in one entry means a read and a write of the same LinkText reach
// the same property.
struct TextProperty {
  TextGetter get;
  TextSetter set;
};

TextProperty text_property(LinkText property) {
  switch (property) {
    case LinkText::status: return {&ChatBackend::status, &ChatBackend::setStatus};
    case LinkText::device_id: return {&ChatBackend::device_id, &ChatBackend::setDevice_id};
    case LinkText::display_name:
      return {&ChatBackend::display_name, &ChatBackend::setDisplay_name};
    case LinkText::device_link_state:
      return {&ChatBackend::device_link_state, &ChatBackend::setDevice_link_state};
    case LinkText::device_link_code:
      return {&ChatBackend::device_link_code, &ChatBackend::setDevice_link_code};
    case LinkText::device_link_sas:
      return {&ChatBackend::device_link_sas, &ChatBackend::setDevice_link_sas};
    case LinkText::target_link_state:
      return {&ChatBackend::target_link_state, &ChatBackend::setTarget_link_state};
    case LinkText::target_link_sas:
      return {&ChatBackend::target_link_sas, &ChatBackend::setTarget_link_sas};
    case LinkText::device_trust_state:
      return {&ChatBackend::device_trust_state, &ChatBackend::setDevice_trust_state};
  }
  // Each listed value returns above, so only a value outside the list gets here. Throwing keeps
  // text() and set_text() from calling through an empty member pointer.
  throw std::logic_error("unknown linking text property");
}

}  // namespace

// This and the other getters that return a reference alias the backend state: a later
// set_access_token or set_pickle_key changes what an earlier reference shows.
const std::optional<store::LocalStore>& BackendLinkingBridge::store() const {
  return object_.backend_state().store;
}

const std::optional<std::string>& BackendLinkingBridge::access_token() const {
  return object_.backend_state().access_token;
}

void BackendLinkingBridge::set_access_token(std::string token) {
  object_.backend_state().access_token = std::move(token);
}

const std::optional<net::PickleKey>& BackendLinkingBridge::pickle_key() const {
  return object_.backend_state().pickle_key;
}

void BackendLinkingBridge::set_pickle_key(const net::PickleKey& key) {
  object_.backend_state().pickle_key = key;
}

// The view borrows the string of the installed environment, so it must not be kept across a
// replacement of that environment.
std::string_view BackendLinkingBridge::server_origin() const {
  return backend_environment().server_origin;
}

std::string BackendLinkingBridge::text(LinkText property) const {
  return to_backend_text((object_.*text_property(property).get)());
}

void BackendLinkingBridge::set_text(LinkText property, std::string_view value) {
  (object_.*text_property(property).set)(to_interface_text(value));
}

bool BackendLinkingBridge::flag(LinkFlag property) const {
  switch (property) {
    case LinkFlag::activated: return object_.activated();
    case LinkFlag::e2ee_ready: return object_.e2ee_ready();
    case LinkFlag::online: return object_.online();
  }
  // An unlisted value reads as false here, and set_flag ignores it; neither throws as
  // text_property does.
  return false;
}

void BackendLinkingBridge::set_flag(LinkFlag property, bool value) {
  switch (property) {
    case LinkFlag::activated: object_.setActivated(value); return;
    case LinkFlag::e2ee_ready: object_.setE2ee_ready(value); return;
    case LinkFlag::online: object_.setOnline(value); return;
  }
}

std::int32_t BackendLinkingBridge::account_device_count() const {
  return object_.account_device_count();
}

void BackendLinkingBridge::set_account_device_count(std::int32_t count) {
  object_.setAccount_device_count(count);
}

bool BackendLinkingBridge::busy() const { return object_.busy(); }

void BackendLinkingBridge::hold_busy() { begin_busy_operation(object_); }

void BackendLinkingBridge::release_busy() { end_busy_operation(object_); }

void attach_linking(ChatBackend& object) {
  run_guarded("zembrik::backend::ffi::create_backend_state_entry", [&] {
    ChatBackendState& state = object.backend_state();
    state.linking = std::make_unique<BackendLinking>(object, *backend_environment().consent_gate);
    state.linking->state.seed_account_devices(std::move(state.account_device_rows));
    // A moved-from container may still hold elements, so it is emptied explicitly: from here on
    // the linking state alone owns the rows.
    state.account_device_rows.clear();
  });
}

}  // namespace zb::bridge
