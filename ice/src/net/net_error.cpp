/*
 * Builds the networking layer's errors and sorts system error codes into the IoKind groups. The io
 * and from_system factories make I/O errors whose code is their kind, while other makes an error
 * outside that group; all of them go through the one constructor.
 */
#include "net/net_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <utility>

namespace zb::ice::net {
namespace {

IoKind kind_of(const boost::system::error_code& code) {
  namespace errc = boost::system::errc;
  // End of file is Asio's own code rather than a system errno, so it is compared directly; the
  // errc values below are portable conditions that match each platform's codes by meaning.
  if (code == boost::asio::error::eof) return IoKind::UnexpectedEof;
  if (code == errc::address_not_available) return IoKind::AddrNotAvailable;
  // Different codes for a socket that cannot carry data share one kind; the in-memory stream's
  // broken pipe lands here too.
  if (code == errc::not_connected || code == errc::destination_address_required ||
      code == errc::bad_file_descriptor || code == errc::broken_pipe) {
    return IoKind::NotConnected;
  }
  if (code == errc::invalid_argument) return IoKind::InvalidInput;
  if (code == errc::timed_out) return IoKind::TimedOut;
  return IoKind::Other;
}

}  // namespace

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::Other:
      return "other";
    case IoKind::AddrNotAvailable:
      return "address not available";
    case IoKind::NotConnected:
      return "not connected";
    case IoKind::InvalidInput:
      return "invalid input";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::UnexpectedEof:
      break;
  }
  return "unexpected end of stream";
}

NetError::NetError(bool io, IoKind kind, std::string text)
    : Error(std::move(text)), io_(io), kind_(kind) {
  // The kind enters the code only for I/O errors; otherwise kLayerOther replaces it.
  set_code(ErrorCode{kNetErrorDomain, io ? static_cast<int>(kind) : kLayerOther});
}

NetError NetError::io(IoKind kind, std::string text) {
  return {true, kind, std::move(text)};
}

NetError NetError::from_system(const boost::system::error_code& code) {
  return {true, kind_of(code), code.message()};
}

NetError NetError::other(std::string text) {
  return {false, IoKind::Other, std::move(text)};
}

}  // namespace zb::ice::net
