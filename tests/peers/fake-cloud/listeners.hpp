#pragma once
// The fake cloud's listeners: one per role, each on an address of its own, HTTPS with the
// run's server certificate, one thread per connection, keep-alive. The "control" role is
// plain HTTP and serves only the control routes. On the "api" role (the primary API host)
// handshakes may be reset: the ClientHello is read, then the connection is closed with
// SO_LINGER 0, so the client sees a reset in the middle of its TLS connect; a plain HTTP
// client's request is read, then its connection is reset the same way.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "cloud.hpp"

namespace corvane::fake_cloud {

class Listeners {
 public:
  // `certificate_chain_pem`: the server certificate followed by the CA's.
  Listeners(Cloud& cloud, const std::string& certificate_chain_pem, const std::string& private_key_pem);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Starts serving `role` on `address:port` (port 0: any free one); the bound port, or 0
  // with `error` set.
  std::uint16_t add(const std::string& role, const std::string& address, std::uint16_t port, std::string& error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::fake_cloud
