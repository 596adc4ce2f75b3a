#include "response_writing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "zb/base/direct_file.hpp"

namespace zb::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The credential headers that a request carried, by name only: " credentials=authorization",
// or nothing without one.
std::string credential_names(const http::fields& message) {
  static constexpr std::string_view kCredentialHeaders[] = {"authorization", "x-link-capability",
                                                            "x-bootstrap-credential"};
  std::string names;
  for (const std::string_view header : kCredentialHeaders) {
    if (message.find(header) == message.end()) continue;
    names += names.empty() ? " credentials=" : ",";
    names += header;
  }
  return names;
}

http::response<http::string_body> to_message(Response response, unsigned version, bool keep_alive) {
  http::response<http::string_body> message(static_cast<http::status>(response.status), version);
  message.set(http::field::content_type, response.content_type);
  if (response.location) message.set(http::field::location, *response.location);
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

// Writes the header and the first half of the body, as a response that breaks off does.
asio::awaitable<bool> write_half(TlsStream& stream, http::response<http::string_body>& message) {
  http::response_serializer<http::string_body> serializer(message);
  auto [header_failure, header_size] =
      co_await http::async_write_header(stream, serializer, kAwaitTuple);
  if (header_failure) co_return false;
  const std::string& body = message.body();
  auto [body_failure, body_size] =
      co_await asio::async_write(stream, asio::buffer(body.data(), body.size() / 2), kAwaitTuple);
  co_return !body_failure;
}

// Sends a response whose header announces another length than its body's, or none: the header,
// then the body, after which the connection closes. Logs how much of the body went out, so that
// a test can tell a body its client never read.
asio::awaitable<bool> send_with_announced_length(TlsStream& stream, const Response& response,
                                                 unsigned version) {
  http::response<http::empty_body> head(static_cast<http::status>(response.status), version);
  head.set(http::field::content_type, response.content_type);
  if (response.announced_length) head.content_length(*response.announced_length);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  auto [header_failure, header_size] =
      co_await http::async_write_header(stream, serializer, kAwaitTuple);
  if (header_failure) co_return false;
  auto [body_failure, body_size] = co_await asio::async_write(
      stream, asio::buffer(response.body.data(), response.body.size()), kAwaitTuple);
  if (body_failure) {
    log_line(fmt::format("response body broken off after {} of {} bytes: {}", body_size,
                         response.body.size(), body_failure.message()));
  } else {
    log_line(fmt::format("response body sent: {} bytes", body_size));
  }
  co_return false;
}

// Sends a stored file as the body of a response: each piece goes out as soon as the disk gave
// it, so that the disk reads the next one while the client takes this one. A file that cannot be
// opened is answered as the failure of the server that it is; one that fails after the header
// ends the connection, which the client sees as a body cut short.
asio::awaitable<bool> send_stored_file(TlsStream& stream, const Response& response,
                                       unsigned version, bool keep_alive) {
  constexpr std::size_t kPiece = 1024 * 1024;
  DirectFileReader reader(response.body_file->c_str());
  if (reader.error() != 0) {
    log_line(fmt::format("internal error: cannot read {}: {}", response.body_file->string(),
                         std::generic_category().message(reader.error())));
    auto message = to_message(text_response(500, "internal server error"), version, false);
    co_await http::async_write(stream, message, kAwaitTuple);
    co_return false;
  }
  http::response<http::empty_body> head(static_cast<http::status>(response.status), version);
  head.set(http::field::content_type, response.content_type);
  head.content_length(reader.size());
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  auto [header_failure, header_size] =
      co_await http::async_write_header(stream, serializer, kAwaitTuple);
  if (header_failure) co_return false;
  for (std::uint64_t left = reader.size(); left > 0;) {
    std::span<const std::uint8_t> piece;
    if (const int error = reader.next(kPiece, piece); error != 0 || piece.empty()) {
      log_line(fmt::format("stored body of {} broken off with {} bytes unsent",
                           response.body_file->string(), left));
      co_return false;
    }
    piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
    auto [failure, size] =
        co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), kAwaitTuple);
    if (failure) co_return false;
    left -= piece.size();
  }
  co_return keep_alive;
}

}  // namespace

RequestDeadline::RequestDeadline(TlsStream& stream, std::chrono::steady_clock::duration limit)
    : timer_(stream.get_executor()) {
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_never();
  timer_.expires_after(limit);
  timer_.async_wait([&tcp](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the request ended in time
    boost::system::error_code ignored;
    tcp.socket().close(ignored);
  });
}

asio::awaitable<bool> send_response(TlsStream& stream, Response response, unsigned version,
                                    bool keep_alive, const PlannedResponse* plan,
                                    RequestDeadline* deadline) {
  if (plan && plan->delay.count() > 0) {
    asio::steady_timer hold(stream.get_executor(), plan->delay);
    co_await hold.async_wait(kAwaitTuple);
  }
  if (plan && plan->status) response.status = *plan->status;
  if (plan && plan->body) {
    response.body = *plan->body;
    response.body_file.reset();
    response.content_type = plan->content_type;
  }
  const BodyFault fault = plan ? plan->fault : BodyFault::none;
  if (response.body_file && fault == BodyFault::none) {
    co_return co_await send_stored_file(stream, response, version, keep_alive);
  }
  // A fault spoils the bytes themselves, so a stored body is read whole first.
  if (response.body_file && read_file_direct(response.body_file->c_str(), response.body) != 0) {
    response = text_response(500, "internal server error");
  }
  if (fault == BodyFault::oversized_body) response.body.assign(plan->oversized_bytes, 'x');
  if (fault == BodyFault::none && (response.announced_length || response.length_unannounced)) {
    co_return co_await send_with_announced_length(stream, response, version);
  }
  auto message = to_message(std::move(response), version, keep_alive && fault == BodyFault::none);

  if (fault == BodyFault::stall_mid_body || fault == BodyFault::truncated_body) {
    const bool half_sent = co_await write_half(stream, message);
    if (half_sent && fault == BodyFault::stall_mid_body) {
      // Nothing more is sent; the read ends when the client gives up or the server stops.
      if (deadline) deadline->lift();
      beast::get_lowest_layer(stream).expires_never();
      char byte = 0;
      co_await stream.async_read_some(asio::buffer(&byte, 1), kAwaitTuple);
    }
    co_return false;
  }
  auto [failure, size] = co_await http::async_write(stream, message, kAwaitTuple);
  co_return !failure && message.keep_alive();
}

asio::awaitable<bool> answer(TlsStream& stream, const http::request_header<>& header,
                             std::string_view path, Response response, bool keep_alive,
                             const std::optional<PlannedResponse>& plan,
                             RequestDeadline* deadline) {
  log_line(fmt::format("{} {} -> {}{}", std::string_view(header.method_string()), path,
                       plan && plan->status ? *plan->status : response.status,
                       credential_names(header)));
  co_return co_await send_response(stream, std::move(response), header.version(), keep_alive,
                                   plan ? &*plan : nullptr, deadline);
}

}  // namespace zb::devserver
