#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::ice::net {

// The domain of the ErrorCode that every NetError carries.
inline constexpr std::string_view kNetErrorDomain = "ice.net";

// What kind of I/O failure an I/O error reports; callers act on the kind, not on the text.
enum class IoKind : std::uint8_t {
  Other,
  AddrNotAvailable,
  NotConnected,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  UnexpectedEof,
};

// "other", "address not available", "not connected", ...
std::string_view io_kind_name(IoKind kind);

// The networking layer's one error value: an I/O error of some kind, or the layer's own "other"
// error (a refusal that is no I/O failure). Its cause is the text alone; the kind travels in
// the ErrorCode ({"ice.net", kind}, and kLayerOther for the layer's own error), so it survives
// being wrapped into an IceError.
class NetError : public Error {
 public:
  static constexpr int kLayerOther = 100;

  static NetError io(IoKind kind, std::string text);
  // A failed socket call: the system's own text, the kind read from the code.
  static NetError from_system(const boost::system::error_code& code);
  static NetError other(std::string text);

  bool is_io() const { return io_; }
  // The kind of an I/O error; Other for the layer's own error.
  IoKind io_kind() const { return kind_; }

 private:
  NetError(bool io, IoKind kind, std::string text);

  bool io_;
  IoKind kind_;
};

template <class T>
using NetResult = std::expected<T, NetError>;

// What every operation on a closed socket of the layer reports.
inline NetError socket_closed() {
  return NetError::io(IoKind::NotConnected, "the socket is closed");
}

inline std::unexpected<NetError> io_failure(IoKind kind, std::string text) {
  return std::unexpected(NetError::io(kind, std::move(text)));
}

}  // namespace zb::ice::net
