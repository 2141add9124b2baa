#pragma once
// A listening TCP socket on 127.0.0.1 and a port the kernel picked, for the test HTTP peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane::testing {

struct LoopbackListener {
  int socket = -1;
  int port = 0;
};

inline LoopbackListener listen_on_loopback() {
  LoopbackListener listening;
  listening.socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listening.socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listening.socket, 16);
  socklen_t length = sizeof(address);
  ::getsockname(listening.socket, reinterpret_cast<sockaddr*>(&address), &length);
  listening.port = ntohs(address.sin_port);
  return listening;
}

}  // namespace corvane::testing
