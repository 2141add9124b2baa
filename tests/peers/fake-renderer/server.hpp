#pragma once
// The fake renderer's HTTP side (description, SCPDs, SOAP control, /status) and its SSDP side
// (M-SEARCH answers, NOTIFY alive and byebye).

#include <atomic>
#include <cstdint>
#include <functional>

#include "device.hpp"

namespace corvane::fake_renderer {

// Binds the HTTP listener on config().bind_address and config().http_port (0: any free port);
// returns the bound port, or 0 when binding failed. Serves until `stop` becomes true.
class Servers {
 public:
  explicit Servers(Device& device);
  ~Servers();
  std::uint16_t start_http();
  // Joins the SSDP group and announces the device; false when the socket cannot be set up.
  bool start_ssdp();
  // Sends byebye (when SSDP runs) and stops both sides.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace corvane::fake_renderer
