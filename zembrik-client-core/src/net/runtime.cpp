/*
 * Connects a worker run time's execution context to its blocking pool and words the failures of
 * tasks. The constructor registers the pool as a service of the context; `blocking_pool_of` later
 * goes from an executor to its context and from there to the pool.
 */
#include "zb/net/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <stdexcept>
#include <string>

namespace zb::net {
namespace {

// Lets a task find the blocking pool of the run time that drives it from its executor alone.
class PoolLink final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PoolLink(boost::asio::execution_context& context) : service(context) {}
  BlockingPool* pool = nullptr;

 private:
  // Nothing to release: the link only points at the pool.
  void shutdown() override {}
};

}  // namespace

WorkerRuntime::WorkerRuntime() : context_(1), stopper_{context_, pool_} {
  boost::asio::use_service<PoolLink>(context_).pool = &pool_;
}

BlockingPool& blocking_pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // Asked first because `use_service` would create a missing link, whose `pool` is null.
  if (!boost::asio::has_service<PoolLink>(context)) {
    throw std::logic_error("run_blocking outside a worker run time");
  }
  return *boost::asio::use_service<PoolLink>(context).pool;
}

// Rethrowing is how the held exception's type is found; `failure` must not be null.
std::string WorkerRuntime::describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

}  // namespace zb::net
