#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "zb/base/error.hpp"
#include "zb/devserver/options.hpp"

namespace zb::devserver {

// The development server: HTTPS and WebSocket on 127.0.0.1 only, with the TLS files and the
// SQLite database in its data folder. Everything runs on the thread that calls run().
class DevServer {
 public:
  // Prepares the data folder (made readable by its owner only when it is created), the TLS
  // files and the database, and starts listening.
  static Result<std::unique_ptr<DevServer>> create(const Options& options);
  ~DevServer();

  std::uint16_t port() const;
  // "https://127.0.0.1:" and the port.
  std::string origin() const;
  // The CA certificate that clients trust.
  const std::filesystem::path& ca_path() const;

  // Serves until stop(), or until SIGINT or SIGTERM after stop_on_signals().
  void run();
  void stop_on_signals();
  // Stops accepting, closes every connection and ends run(). Safe from any thread.
  void stop();

  struct Impl;
  explicit DevServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::devserver
