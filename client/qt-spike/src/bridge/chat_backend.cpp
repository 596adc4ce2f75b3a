#include "bridge/chat_backend.hpp"

#include <mutex>
#include <utility>

#include "bridge/backend_linking.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"

namespace zb::bridge {

BackendStateHolder::~BackendStateHolder() = default;
ThreadAccess::~ThreadAccess() = default;

namespace {

// The one change rule: compare (texts by their UTF-16 units), store, then emit once with no
// part of the state borrowed, so that a handler may read the new value and call back in.
template <class Value>
void change(Value& stored, const Value& value, ChatBackend& object, void (ChatBackend::*signal)()) {
  if (stored == value) return;
  stored = value;
  (object.*signal)();
}

}  // namespace

}  // namespace zb::bridge

ChatBackend::ChatBackend(QObject* parent) : QObject(parent) {
  state_ = zb::bridge::create_backend_state();
  guard_ = std::make_shared<zb::bridge::GuardedObjectPointer>(this);
  zb::bridge::attach_linking(*this);
  refresh_markdown_cache();  // the restored rows beyond those rendered for the first frame
  QObject::connect(this, &ChatBackend::selected_peer_idChanged, this,
                   &ChatBackend::follow_selected_peer);
}

ChatBackend::~ChatBackend() {
  {
    const std::unique_lock lock(guard_->lock);
    guard_->object = nullptr;
  }
  guard_.reset();
  zb::bridge::destroy_backend_state(std::move(state_));
}

zb::bridge::QtThreadHandle ChatBackend::qt_thread() const {
  return guard_;
}

// Getters and setters of every property. Only text setters can fail (they allocate), so only
// they run under the failure guard.
#define ZB_SETTER_BODY_text(name, setter)                                                     \
  void ChatBackend::setter(const QString& value) {                                            \
    zb::bridge::run_guarded(ZB_BACKEND_ENTRY("set_" #name), [&] {                             \
      zb::bridge::change(state_->properties.name, value, *this, &ChatBackend::name##Changed); \
    });                                                                                       \
  }
#define ZB_SETTER_BODY_bool(name, setter)                                                   \
  void ChatBackend::setter(bool value) {                                                    \
    zb::bridge::change(state_->properties.name, value, *this, &ChatBackend::name##Changed); \
  }
#define ZB_SETTER_BODY_int(name, setter)                                                    \
  void ChatBackend::setter(::std::int32_t value) {                                          \
    zb::bridge::change(state_->properties.name, value, *this, &ChatBackend::name##Changed); \
  }
#define ZB_GETTER_RESULT_text const QString&
#define ZB_GETTER_RESULT_bool bool
#define ZB_GETTER_RESULT_int ::std::int32_t

#define ZB_PROPERTY(name, setter, kind, initial)      \
  ZB_GETTER_RESULT_##kind ChatBackend::name() const { \
    return state_->properties.name;                   \
  }                                                   \
  ZB_SETTER_BODY_##kind(name, setter)
#include "bridge/chat_backend_properties.def"
#undef ZB_PROPERTY
