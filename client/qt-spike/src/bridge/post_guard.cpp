#include "bridge/post_guard.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QtGlobal>
#include <atomic>
#include <mutex>
#include <optional>

#include "bridge/chat_backend.hpp"
#include "bridge/failure_guard.hpp"
#include "zb/base/handover.hpp"

namespace zb::bridge {
namespace {

std::atomic<bool> refusing{false};

// What Qt's queue holds for one post: its own reference to the guard and the call. Destroyed
// by Qt after delivery, or unrun with the object's posted calls; a call still inside is
// disposed of then. Qt moves it into its queue on the posting thread and runs it on the
// object's thread; whichever of the two lets go of it last destroys it.
struct PostedCall {
  PostedCall(QtThreadHandle handle, QueuedCall queued)
      : guard(std::move(handle)), call(std::move(queued)) {}
  PostedCall(PostedCall&& other) noexcept
      : guard(std::move(other.guard)), call(std::move(other.call)) {
    handed_over(this);
  }
  PostedCall& operator=(PostedCall&&) = delete;
  ~PostedCall() { taken_over(this); }

  void operator()() {
    taken_over(this);
    if (call) invoke_queued_call(*guard, *call);
    handed_over(this);
  }

  QtThreadHandle guard;
  std::optional<QueuedCall> call;
};

}  // namespace

void QueuedCall::run(ChatBackend& object) && {
  auto closure = std::move(closure_);
  closure(&object);
}

QueueResult queue_on_qt_thread(const QtThreadHandle& handle, QueuedCall call) {
  const std::shared_lock lock(handle->lock);
  if (handle->object == nullptr) return QueueResult::object_destroyed;
  if (refusing.load()) return QueueResult::not_queued;
  const bool accepted = QMetaObject::invokeMethod(
      handle->object, PostedCall{handle, std::move(call)}, Qt::QueuedConnection);
  return accepted ? QueueResult::queued : QueueResult::not_queued;
}

void invoke_queued_call(const GuardedObjectPointer& guard, QueuedCall& call) {
  const std::shared_lock lock(guard.lock);
  if (guard.object == nullptr) {
    qWarning("%s", kObjectDestroyedWarning.data());
    return;
  }
  run_queued_call(*guard.object, std::move(call));
}

void run_queued_call(ChatBackend& object, QueuedCall call) {
  run_guarded(kQueuedCallLabel, [&] { std::move(call).run(object); });
}

void testing::refuse_queued_calls(bool refuse) {
  refusing.store(refuse);
}

}  // namespace zb::bridge
