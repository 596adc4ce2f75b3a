// Boost.Asio's compiled TLS functions, in a library of their own (zb_boost_ssl) for the
// targets that use TLS streams and link OpenSSL's TLS library.
#include <boost/asio/ssl/impl/src.hpp>
