#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zb/devserver/tls_material.hpp"

namespace zb::delivery::testing {

// One request as the server read it: header names in lower case, the whole body.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::string body;
};

// A loopback HTTPS server on its own thread that reads each request in full and answers what
// the test's handler says, one connection per request. It stands in for the server endpoints
// of delivery with exactly the replies a test needs.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // `port` 0 lets the system choose; a given port brings a stopped server back at its origin.
  LoopbackServer(const devserver::KeyedCertificate& certificate, Handler handler,
                 std::uint16_t port = 0);
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  std::vector<ReceivedRequest> requests() const;
  void set_handler(Handler handler);
  // Sees every request with the reply the handler gave, before the reply is sent.
  using Observer = std::function<void(const ReceivedRequest&, const Reply&)>;
  void set_reply_observer(Observer observer);

 private:
  void serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  Observer observer_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace zb::delivery::testing
