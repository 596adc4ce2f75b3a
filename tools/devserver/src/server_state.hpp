#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database.hpp"
#include "push_hub.hpp"
#include "router.hpp"
#include "test_clock.hpp"
#include "test_hooks.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/devserver/options.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::devserver {

// The open connections, so that stopping the server can close them all.
class ConnectionRegistry {
 public:
  std::uint64_t add(std::function<void()> close) {
    closers_.emplace(next_id_, std::move(close));
    return next_id_++;
  }
  void replace(std::uint64_t id, std::function<void()> close) { closers_[id] = std::move(close); }
  void remove(std::uint64_t id) { closers_.erase(id); }
  std::size_t size() const { return closers_.size(); }
  void close_all() {
    const auto closers = std::exchange(closers_, {});
    for (const auto& [id, close] : closers) close();
  }

 private:
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t next_id_ = 0;
};

// What bounds the connections that clients may hold open.
struct ConnectionLimits {
  std::size_t max_connections = 256;  // over it, a new connection is closed at once
  // The time a connection has for its TLS handshake and for each request header.
  std::chrono::milliseconds idle_timeout{30'000};
};

// One package of the update channel, as the test hooks published it.
struct PublishedPackage {
  std::string bytes;
  std::optional<std::uint64_t> announced_length;  // none: the body's own length
  bool length_unannounced = false;
};

// What every connection of the server shares; all of it is used on the server's one thread.
struct ServerState {
  ServerState(Database db, boost::asio::ssl::context tls_context, const Clock& server_clock,
              RandomSource& server_random)
      : database(std::move(db)),
        tls(std::move(tls_context)),
        clock(server_clock),
        random(server_random) {}

  Database database;
  boost::asio::ssl::context tls;
  const Clock& clock;
  RandomSource& random;
  // "https://127.0.0.1:" and the port, known once the server listens: the origin that device
  // links are bound to.
  std::string origin;
  std::filesystem::path data_dir;  // the --data-dir folder, where blobs are stored
  Router router;
  std::unique_ptr<TestHooks> hooks;  // only with --test-hooks
  // Only with --test-hooks: the clock above, which the clock hook moves.
  std::unique_ptr<OffsetClock> test_clock;
  ConnectionRegistry connections;
  ConnectionLimits limits;
  PushHub push;                   // the open push sockets of /v2/ws
  std::optional<TurnRelay> turn;  // the TURN server that GET /v1/calls/ice-config names
  // The peer-trust hooks of --test-hooks: delivery rosters handed out in place of the computed
  // ones, by conversation (to every member, or to one device only), with the number of times
  // each was served, and the number of peer account chains served.
  struct PlantedRoster {
    wire::DeliveryRoster roster;
    std::optional<Uuid> for_device;
    std::uint64_t served = 0;
  };
  std::map<Uuid, PlantedRoster> planted_rosters;
  std::uint64_t peer_chain_requests = 0;
  // The redirect hook of --test-hooks: by download path, how many redirects the next requests
  // to it still get, and the origin they point to.
  struct RedirectChain {
    std::uint32_t remaining = 0;
    std::string origin;
  };
  std::map<std::string, RedirectChain, std::less<>> download_redirects;
  // The update channel (update_channel.cpp): the manifest and the packages by file name that
  // the hooks of --test-hooks published; without them there is no update.
  std::optional<std::string> update_manifest;
  std::map<std::string, PublishedPackage, std::less<>> update_packages;
};

}  // namespace zb::devserver
