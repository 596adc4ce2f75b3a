/*
 * Builds the server, accepts its TLS connections on the loopback address and stops it in order.
 * create() prepares the folder, certificate, database and routes, then listens and queues the
 * accept loop, which first runs inside run(). Each accepted socket gets a coroutine of its own on
 * the same io_context, and all of them share one ServerState. stop() only posts its work to that
 * context, where it closes the acceptor and the connections before it ends run().
 */
#include "zb/devserver/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <system_error>
#include <utility>

#include "accounts.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "routes.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/devserver/tls_material.hpp"

namespace zb::devserver {

namespace asio = boost::asio;

struct DevServer::Impl {
  Impl(std::unique_ptr<ServerState> server_state, std::filesystem::path ca)
      : state(std::move(server_state)), ca_path(std::move(ca)) {}

  // Declared before the io_context: coroutines that are still suspended when the context is
  // destroyed refer to it while they are dropped.
  std::unique_ptr<ServerState> state;
  std::filesystem::path ca_path;
  // The hint of 1 tells Asio that a single thread runs the context. The acceptor and the signal
  // set are built on it, so they stay below it and are destroyed first.
  asio::io_context context{1};
  asio::ip::tcp::acceptor acceptor{context};
  std::optional<asio::signal_set> signals;
};

namespace {

// Loads the chain and its key into a context that refuses anything older than TLS 1.2. The key is
// tried only once the chain has loaded, so the error is that of the first step that failed.
Result<asio::ssl::context> server_tls_context(const KeyedCertificate& server) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    return fail("cannot require TLS 1.2");
  }
  // An idle connection gives back its record buffers.
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  context.use_certificate_chain(asio::buffer(server.certificate_pem), ec);
  // The key's own text never goes into the error.
  if (!ec) context.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail(ec.message());
  return context;
}

// Narrows the folder to its owner only when this call created it; one that already exists keeps
// its permissions. A path that names a plain file fails at the directory check.
Status prepare_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(data_dir, ec)) {
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec || !std::filesystem::is_directory(data_dir)) {
    return fail(fmt::format("cannot use data folder {}", data_dir.string()));
  }
  return {};
}

// Each step runs only if the one before succeeded, so the error names the first failure. With port
// 0 the system picks a free port.
Status listen(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(loopback.protocol(), ec);
  // Has to be set before bind(): it lets a restarted server take the same port while old
  // connections still linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(Error(ec.message()).wrap(fmt::format("listen on 127.0.0.1:{}", port)));
  return {};
}

// The pause after a failed accept (most often: no descriptor left), doubled while accepting
// keeps failing. Without it the loop would spin on the same failure.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(20);
// The pauses run 20, 40, 80, 160, 320 and 640 ms, then stay at 1000, as 1280 is over this bound.
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

// Logs the start and the end of an episode of failed accepts or of refusals over the cap, once
// each, however long the episode lasts.
class Episode {
 public:
  // Keeps only a view, so the text must outlive the episode; the callers here pass literals.
  explicit Episode(std::string_view what) : what_(what) {}
  void happened(std::string_view detail) {
    if (count_++ == 0) log_line(fmt::format("{}: {}", what_, detail));
  }
  void ended() {
    if (count_ == 0) return;
    // The exchange reads the count and resets it for the next episode: three failures and then a
    // success log one line at the first failure and one "over after 3 times".
    log_line(fmt::format("{}: over after {} times", what_, std::exchange(count_, 0)));
  }

 private:
  std::string_view what_;
  std::uint64_t count_ = 0;
};

// Runs until the acceptor is closed. A failed accept leads to a pause and another try, and a
// socket over the cap is closed before any TLS work is done for it.
asio::awaitable<void> accept_connections(DevServer::Impl& impl) {
  asio::steady_timer pause(impl.context);
  auto next_pause = kFirstAcceptPause;
  Episode failing("accept failed, pausing between tries");
  Episode refusing("connection cap reached, closing new connections");
  while (true) {
    auto [failure, socket] =
        co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Comes before the failure check, since the accept that stop() cuts short also reports an
    // error and would otherwise be logged and tried again.
    if (!impl.acceptor.is_open()) co_return;
    if (failure) {
      failing.happened(failure.message());
      pause.expires_after(next_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      next_pause = std::min(next_pause * 2, kLongestAcceptPause);
      continue;
    }
    failing.ended();
    // One success ends the backing off, so the next failure starts at the short pause again.
    next_pause = kFirstAcceptPause;
    if (impl.state->connections.size() >= impl.state->limits.max_connections) {
      refusing.happened(fmt::format("{} open", impl.state->connections.size()));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    refusing.ended();
    // A reply's TLS records go out as they are written, not held back until the client has
    // acknowledged the ones before (a delayed acknowledgement costs up to 40 ms each time).
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Not awaited, so the loop goes straight back to accepting. An exception reaches the handler
    // as a pointer and ends only its own connection.
    asio::co_spawn(impl.context, serve_connection(*impl.state, std::move(socket)),
                   [](std::exception_ptr thrown) {
                     if (thrown) log_line("a connection ended with an exception");
                   });
  }
}

}  // namespace

// Any step that fails returns its error, and what was built so far is released by its owners. The
// steps depend on each other, as noted below, so their order matters.
Result<std::unique_ptr<DevServer>> DevServer::create(const Options& options) {
  if (auto ready = prepare_data_dir(options.data_dir); !ready)
    return std::unexpected(ready.error());
  auto tls =
      prepare_server_tls(options.data_dir, SystemClock::instance(), SystemRandom::instance());
  if (!tls) return std::unexpected(std::move(tls.error()).wrap("prepare TLS files"));
  auto context = server_tls_context(tls->server);
  if (!context) return std::unexpected(std::move(context.error()).wrap("load server certificate"));
  auto database = Database::open(options.data_dir / "devserver.sqlite3");
  if (!database) return std::unexpected(std::move(database.error()));

  auto test_clock =
      options.test_hooks ? std::make_unique<OffsetClock>(SystemClock::instance()) : nullptr;
  // The cast gives both arms the type const Clock&, so the reference binds to the chosen clock
  // itself.
  const Clock& clock =
      test_clock ? *test_clock : static_cast<const Clock&>(SystemClock::instance());
  auto state = std::make_unique<ServerState>(std::move(*database), std::move(*context), clock,
                                             SystemRandom::instance());
  // Moving the pointer leaves the clock where it is on the heap, so the reference passed to the
  // state above still holds.
  state->test_clock = std::move(test_clock);
  for (const std::string& invitation : options.invitations) {
    if (auto added = keep_invitation(state->database, invitation, state->clock.now_ms()); !added) {
      return std::unexpected(std::move(added.error()).wrap("create invitation"));
    }
  }
  state->data_dir = options.data_dir;
  state->limits = {options.max_connections, std::chrono::milliseconds(options.idle_timeout_ms)};
  state->turn = options.turn;
  // Must come before register_routes(), which adds the hook routes only when it finds the hooks.
  if (options.test_hooks) state->hooks = std::make_unique<TestHooks>();
  register_routes(*state);

  auto impl = std::make_unique<Impl>(std::move(state), std::filesystem::absolute(tls->ca_path));
  if (auto listening = listen(impl->acceptor, options.port); !listening) {
    return std::unexpected(listening.error());
  }
  // Asks the acceptor for the port, as options.port may be 0. The package announced next is
  // published at this origin, so the origin has to be known first.
  impl->state->origin = fmt::format("https://127.0.0.1:{}", impl->acceptor.local_endpoint().port());
  if (options.update_package) {
    if (auto announced = announce_package_file(*impl->state, *options.update_package); !announced) {
      return std::unexpected(std::move(announced.error()));
    }
  }
  // The loop keeps a reference to the Impl, whose address doesn't change when its unique_ptr moves
  // into the DevServer.
  asio::co_spawn(impl->context, accept_connections(*impl), asio::detached);
  return std::make_unique<DevServer>(std::move(impl));
}

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type that unique_ptr can delete.
DevServer::~DevServer() = default;

// Needs an open acceptor: local_endpoint() throws once stop() has closed it. The origin is a
// stored text and stays readable.
std::uint16_t DevServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string DevServer::origin() const {
  return impl_->state->origin;
}

const std::filesystem::path& DevServer::ca_path() const {
  return impl_->ca_path;
}

// Blocks the calling thread, which runs all connections, until stop() takes effect.
void DevServer::run() {
  impl_->context.run();
}

void DevServer::stop_on_signals() {
  impl_->signals.emplace(impl_->context, SIGINT, SIGTERM);
  // The handler keeps `this`, so the server must outlive run(). When stop() cancels the wait, ec
  // is set and stop() isn't called a second time.
  impl_->signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

void DevServer::stop() {
  // Posting moves the work onto the thread in run(), so another thread may call stop() without
  // touching the acceptor or the connections itself. Called before run(), it waits in the queue
  // and takes effect once run() starts.
  asio::post(impl_->context, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->signals) impl->signals->cancel(ignored);
    impl->state->connections.close_all();
    // Let the coroutines that the closing woke run their ends, then stop; whatever still waits
    // is dropped with the context.
    asio::post(impl->context, [impl] { impl->context.stop(); });
  });
}

}  // namespace zb::devserver
