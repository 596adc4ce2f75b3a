// Boost.Beast's compiled functions, built here once (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
