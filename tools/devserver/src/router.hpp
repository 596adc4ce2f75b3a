#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::devserver {

namespace http = boost::beast::http;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WebSocket = boost::beast::websocket::stream<TlsStream>;

struct Request {
  http::request<http::string_body> message;
  std::string path;                                       // percent-encoded, as sent
  std::map<std::string, std::string, std::less<>> query;  // decoded; the last of a repeated name
  std::map<std::string, std::string, std::less<>> path_parameters;  // from "{name}" segments
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::optional<std::string> location = std::nullopt;  // a redirect's target
  // Published update packages only: the length that the header announces in place of the
  // body's own, or with `length_unannounced` none at all, the body then ending with the
  // connection. Either way the connection closes after the body.
  std::optional<std::uint64_t> announced_length = std::nullopt;
  bool length_unannounced = false;
  // A stored body too large to hold whole (a blob): the file whose bytes follow the header in
  // place of `body`, read off the disk piece by piece while the pieces before are sent.
  std::optional<std::filesystem::path> body_file = std::nullopt;
};

Response text_response(unsigned status, std::string body);

using HttpHandler = std::function<Response(const Request&)>;
// Runs on an accepted WebSocket until the connection ends.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket&, const Request&)>;
// Looks at a WebSocket opening request before it is accepted: a response refuses the upgrade.
using UpgradeCheck = std::function<std::optional<Response>(const Request&)>;
// Awaited once the upgrade check passed, before the upgrade is answered.
using UpgradeGate = std::function<boost::asio::awaitable<void>()>;
// Looks at a request's header (its body still unread) before a large body is read: a response
// refuses the request, and its body is never read.
using BodyCheck = std::function<std::optional<Response>(const Request&)>;

// The request bodies most endpoints accept. An endpoint with larger ones says so, and reads them
// only once its body check let the header through.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

// The endpoints by method and path pattern. A pattern is a path whose segments are literal or
// "{name}", which matches any one non-empty segment and is handed to the handler by name.
class Router {
 public:
  // `body_limit` is at most kDefaultBodyLimit (std::invalid_argument otherwise).
  void add(http::verb method, std::string_view pattern, HttpHandler handler,
           std::size_t body_limit = kDefaultBodyLimit);
  // A route whose bodies may exceed kDefaultBodyLimit, up to `body_limit`.
  void add_large(http::verb method, std::string_view pattern, HttpHandler handler,
                 std::size_t body_limit, BodyCheck body_check);
  void add_websocket(std::string_view pattern, WebSocketHandler handler,
                     UpgradeCheck upgrade_check = {}, UpgradeGate upgrade_gate = {});

  struct Route {
    std::optional<http::verb> method;  // none for a WebSocket route
    std::vector<std::string> segments;
    HttpHandler http_handler;
    WebSocketHandler websocket_handler;
    std::size_t body_limit = 0;
    UpgradeCheck upgrade_check;
    BodyCheck body_check;
    UpgradeGate upgrade_gate;
  };

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> path_parameters;
    bool path_known = false;  // some route has this path, perhaps for another method
  };

  // The route of a plain request (websocket false) or of a WebSocket upgrade (true).
  Match find(http::verb method, std::string_view path, bool websocket) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace zb::devserver
