#pragma once
// The Asio side of the SSDP socket set-up. Include only from networking .cpp files.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>

namespace corvane::upnp {

// Takes over a fully configured blocking UDP socket and hands it back as a non-blocking
// socket of the runtime; nothing (and the descriptor closed) when either step fails.
std::optional<boost::asio::ip::udp::socket> finalize_udp_listener(boost::asio::io_context& context, int socket);

}  // namespace corvane::upnp
