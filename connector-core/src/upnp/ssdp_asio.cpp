#include "upnp/ssdp_asio.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace corvane::upnp {

std::optional<boost::asio::ip::udp::socket> finalize_udp_listener(boost::asio::io_context& context, int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(socket);
    return std::nullopt;
  }
  boost::system::error_code error;
  boost::asio::ip::udp::socket result(context);
  result.assign(boost::asio::ip::udp::v4(), socket, error);
  if (error) {
    ::close(socket);
    return std::nullopt;
  }
  return result;
}

}  // namespace corvane::upnp
