// Boost.Asio's compiled functions, built here once for the whole project instead of inline in
// every unit that uses Asio (BOOST_ASIO_SEPARATE_COMPILATION, toolchain.cmake).
#include <boost/asio/impl/src.hpp>
