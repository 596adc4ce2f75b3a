#include "connection_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace zb::net::detail {
namespace {

namespace asio = boost::asio;

// Whether nothing arrived on an idle connection: no close, no reset, no bytes. Any of those
// makes it unusable for the next request.
bool still_silent(TlsStream& stream) {
  pollfd watched{stream.lowest_layer().native_handle(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

// A service of the run time's context, so that it goes with the context. It is first made when
// a connection is given back, after the socket services that connection uses: the context shuts
// its services down newest first, so the idle sockets close while theirs still exists.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  std::unique_ptr<IdleConnection> take(const PoolKey& key) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    // The newest first: it is the likeliest to be open still.
    while (true) {
      const auto found = std::find_if(idle_.rbegin(), idle_.rend(),
                                      [&](const Entry& entry) { return entry.key == key; });
      if (found == idle_.rend()) return nullptr;
      auto connection = std::move(found->connection);
      idle_.erase(std::next(found).base());
      if (now - connection->idle_since < kConnectionIdleLimit && still_silent(connection->stream)) {
        return connection;
      }
    }
  }

  void keep(PoolKey key, std::unique_ptr<IdleConnection> connection) {
    const std::lock_guard lock(mutex_);
    const auto same_key = [&](const Entry& entry) { return entry.key == key; };
    if (static_cast<std::size_t>(std::ranges::count_if(idle_, same_key)) >=
        kIdleConnectionsPerKey) {
      idle_.erase(std::ranges::find_if(idle_, same_key));  // the oldest of the key
    }
    idle_.push_back({std::move(key), std::move(connection)});
  }

 private:
  struct Entry {
    PoolKey key;
    std::unique_ptr<IdleConnection> connection;
  };

  void shutdown() override {
    const std::lock_guard lock(mutex_);
    idle_.clear();
  }

  std::mutex mutex_;
  std::vector<Entry> idle_;
};

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

}  // namespace

std::unique_ptr<IdleConnection> take_idle_connection(const asio::any_io_executor& executor,
                                                     const PoolKey& key) {
  auto& context = context_of(executor);
  if (!asio::has_service<ConnectionPool>(context)) return nullptr;
  return asio::use_service<ConnectionPool>(context).take(key);
}

void keep_idle_connection(const asio::any_io_executor& executor, PoolKey key,
                          std::unique_ptr<IdleConnection> connection) {
  connection->idle_since = std::chrono::steady_clock::now();
  asio::use_service<ConnectionPool>(context_of(executor))
      .keep(std::move(key), std::move(connection));
}

}  // namespace zb::net::detail
