#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/port_holder.hpp"

namespace corvane {
namespace {

TEST(PortHolder, finds_the_listening_process_and_tells_our_executable_apart) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  EXPECT_EQ(port_holder::listening_process(port), getpid());
  EXPECT_TRUE(port_holder::is_own_executable(getpid()));
  // pid 1 runs another program (or is not ours to read).
  EXPECT_FALSE(port_holder::is_own_executable(1));
  ::close(listener);
  EXPECT_FALSE(port_holder::listening_socket_inode(port));
}

}  // namespace
}  // namespace corvane
