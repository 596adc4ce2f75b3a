#pragma once

// The events of one kind that a peer connection reports to its handler: they reach it in the
// order they happened, each once, and one handler operation runs to its end before the next
// event of the kind is handed over. The operations run as a task of the connection's run time;
// no task is left once the queue is drained.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

namespace zb::webrtc {

template <class... Args>
class EventQueue : public std::enable_shared_from_this<EventQueue<Args...>> {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(Args...)>;

  explicit EventQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Replaces the handler: the next event goes to the new one. Null drops what it holds.
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  // Queues the event; events that find no handler are passed over.
  void post(Args... args) {
    pending_.emplace_back(std::move(args)...);
    if (draining_) return;
    draining_ = true;
    // Named: the compiler destroys a temporary argument of a coroutine twice.
    auto self = this->shared_from_this();
    boost::asio::co_spawn(executor_, drain(std::move(self)), boost::asio::detached);
  }

  // Completes once every queued event has been handled.
  boost::asio::awaitable<void> idle() {
    while (draining_) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
  }

 private:
  static boost::asio::awaitable<void> drain(std::shared_ptr<EventQueue> self) {
    while (!self->pending_.empty()) {
      auto event = std::move(self->pending_.front());
      self->pending_.pop_front();
      // A copy: the operation may outlive a replaced or dropped handler.
      const Handler handler = self->handler_;
      if (handler) co_await std::apply(handler, std::move(event));
    }
    self->draining_ = false;
  }

  boost::asio::any_io_executor executor_;
  Handler handler_;
  std::deque<std::tuple<Args...>> pending_;
  bool draining_ = false;
};

}  // namespace zb::webrtc
