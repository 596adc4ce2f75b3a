#pragma once

// A loopback WebSocket server over TLS, with the devserver's test certificate: each connection
// follows the next plan of a list (the last plan repeats), and the server records what it saw
// and received. While a connection holds, the test can send it more frames.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zb/devserver/tls_material.hpp"

namespace zb::test {

struct PushFrame {
  // A close frame is sent with the status "normal"; received, it is recorded as one.
  enum class Kind { text, binary, ping, close } kind = Kind::text;
  std::string data;

  friend bool operator==(const PushFrame&, const PushFrame&) = default;
};

struct PushPlan {
  unsigned refuse_status = 0;  // not 0: the upgrade is answered with this status
  std::vector<PushFrame> frames;
  // After the frames: a close frame, a TCP drop without one, reading until the client goes
  // (pings are answered while reading, and sent frames go out), or keeping the connection
  // without reading (pings go unanswered, as on a half-open connection) until the client goes
  // or the server ends.
  enum class End { close, drop, hold, silent } end = End::hold;
  // The upgrade request is read and then never answered.
  bool stall_upgrade = false;
};

struct PushConnection {
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point ended;
  std::string target;
  std::string authorization;
  std::vector<std::string> pongs;
  int pings = 0;  // received from the client
  // Every text, binary and close frame received from the client, in order.
  std::vector<PushFrame> received;
  bool upgraded = false;
};

class PushServer {
 public:
  PushServer(const devserver::KeyedCertificate& certificate, std::vector<PushPlan> plans);
  ~PushServer();

  // The server's address as an origin, "https://127.0.0.1:" + port.
  std::string origin() const;
  std::vector<PushConnection> connections() const;
  // Sends `frame` on the connection `index` once it holds after its plan's frames; false when
  // there is no such connection.
  bool send(std::size_t index, PushFrame frame);

 private:
  struct Live;
  void serve(boost::asio::ip::tcp::socket socket, std::size_t index);

  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<PushPlan> plans_;
  mutable std::mutex mutex_;
  std::vector<PushConnection> connections_;
  std::vector<std::shared_ptr<Live>> live_;
  std::thread thread_;
};

}  // namespace zb::test
