#pragma once
// The fake CDN's HTTPS listener: one thread per connection, keep-alive, every answer planned
// by content.hpp. Each request is logged ("request": method, target, range, status, bytes,
// peer) when its answer ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/event_log.hpp"

namespace corvane::fake_cdn {

struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path root;
  std::string certificate_pem;
  std::string private_key_pem;
};

class Server {
 public:
  Server(ServerConfig config, peers::EventLog& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port, or an error text.
  std::uint16_t start(std::string& error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::fake_cdn
