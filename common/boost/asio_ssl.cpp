// Asio's TLS engine and context, for the units that speak TLS.
#include <boost/asio/ssl/impl/src.hpp>
