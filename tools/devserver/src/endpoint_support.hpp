#pragma once

// What the endpoint files share: refusals, JSON bodies in and out, identifiers and numbers from
// paths and queries, and the text form of times.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/direction.hpp"
#include "zb/wire/wire.hpp"

namespace zb::devserver {

// A value, or the response that refuses the request.
template <class T>
using Checked = std::expected<T, Response>;

inline std::unexpected<Response> refuse(unsigned status, std::string text) {
  return std::unexpected(text_response(status, std::move(text)));
}

// The refusal of a check, or none when it passed.
template <class T>
std::optional<Response> refusal_of(Checked<T> checked) {
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

// A failure of the server itself: the error goes to the log (database and library errors
// never carry a bound value or a secret), the client gets 500 and a fixed text.
Response internal_error(const Error& error);
inline std::unexpected<Response> internal_failure(const Error& error) {
  return std::unexpected(internal_error(error));
}

// The server's replies are records that the client only reads, so their writers are deleted
// for the client (zb/wire/records/direction.hpp). The server is their one writer: it writes
// them through this view, which keeps the records' own keys and order.
template <class Record>
struct ServerReply : Record {
  static constexpr bool read_only = false;
};

template <class Record>
Response json_response(unsigned status, const Record& record) {
  return Response{status, wire::write(ServerReply<Record>{record}), "application/json"};
}

// The request body read as one record; anything else is refused with 400 and the reader's
// failure text.
template <class Record>
Checked<Record> read_json_body(const Request& request) {
  auto record = wire::read<Record>(std::string_view(request.message.body()));
  if (!record) return refuse(400, "unreadable request body: " + record.error().to_string());
  return std::move(*record);
}

// The "{name}" path segment as a UUID; 400 when it is not one.
Checked<Uuid> uuid_parameter(const Request& request, std::string_view name);

// A decimal query parameter; 400 when it is missing or not a number of the type.
template <class Number>
Checked<Number> number_query(const Request& request, std::string_view name) {
  const auto found = request.query.find(name);
  if (found == request.query.end()) return refuse(400, fmt::format("`{}` is missing", name));
  Number value{};
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return refuse(400, fmt::format("`{}` is not a decimal number in range", name));
  }
  return value;
}

// RFC 3339 in UTC with milliseconds: "2026-12-15T07:30:00.125Z".
std::string format_timestamp(std::int64_t unix_ms);

}  // namespace zb::devserver
