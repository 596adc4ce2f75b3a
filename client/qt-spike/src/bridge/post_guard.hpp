#pragma once

// How threads other than the interface thread hand results to ChatBackend: a guard record that
// holds the object's address while it lives, handles that share the record, and queued calls
// that own one result closure each.

#include <concepts>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

class ChatBackend;

namespace zb::bridge {

// The object while it lives, emptied under the exclusive lock when its destruction begins.
// Posts and deliveries read it under the shared lock. Freed with its last reference, which
// can be long after the object.
struct GuardedObjectPointer {
  explicit GuardedObjectPointer(ChatBackend* target) : object(target) {}

  ChatBackend* object;
  mutable std::shared_mutex lock;
};

// A worker's post handle: a shared reference to the guard, never to the object. Copy it to
// hand a second holder its own handle; it may be used and dropped on any thread.
using QtThreadHandle = std::shared_ptr<GuardedObjectPointer>;

// One result closure with the data it captured: run once with the object on the interface
// thread, or disposed of unrun when it is dropped. Move-only, so exactly one holder does one
// of the two.
class QueuedCall {
 public:
  // `closure` is called with a ChatBackend&.
  template <class Closure>
  requires(!std::same_as<std::remove_cvref_t<Closure>, QueuedCall>) explicit QueuedCall(
      Closure closure)
      : closure_([inner = std::move(closure)](ChatBackend* object) mutable { inner(*object); }) {}
  QueuedCall(QueuedCall&&) noexcept = default;
  QueuedCall& operator=(QueuedCall&&) noexcept = default;

  // Runs the closure and releases what it captured, before returning.
  void run(ChatBackend& object) &&;

 private:
  // By pointer: the standard library's move-only function cannot take a reference to a class
  // that is incomplete here.
  std::move_only_function<void(ChatBackend*)> closure_;
};

// The outcome of one post. The posting side treats every value but `queued` as a refusal.
enum class QueueResult : int { queued = 0, object_destroyed = 1, not_queued = 2 };

// Posts `call` to the object's thread. When the object is gone (1) or Qt does not take the
// call (2), the call is disposed of here, on the posting thread. Waits only for the shared
// lock, which the object's destruction holds while it empties the guard.
QueueResult queue_on_qt_thread(const QtThreadHandle& handle, QueuedCall call);

// queue_on_qt_thread for a closure of any type (the generic queue function of every result).
template <class Closure>
QueueResult queue_result(const QtThreadHandle& handle, Closure closure) {
  return queue_on_qt_thread(handle, QueuedCall(std::move(closure)));
}

// The body of a posted call on the interface thread: runs `call` under the failure guard when
// the object still lives, else warns "Could not call the function pointer as object has been
// destroyed" and leaves it unrun (its owner disposes of it).
void invoke_queued_call(const GuardedObjectPointer& guard, QueuedCall& call);

// Runs `call` with `object` inside the failure guard of posted results and frees it.
void run_queued_call(ChatBackend& object, QueuedCall call);

// The text of the warning above.
inline constexpr std::string_view kObjectDestroyedWarning =
    "Could not call the function pointer as object has been destroyed";

namespace testing {
// While set, Qt is treated as refusing every queued call (result 2).
void refuse_queued_calls(bool refuse);
}  // namespace testing

}  // namespace zb::bridge
