#pragma once
// The BluOS players' client as their driver and the volume monitors call it.
//
// Thread contract: called on the thread running the command or the monitor step, never with
// the state lock held; every member blocks on the network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::bluesound {

// What a step answers in a program built without the client.
inline constexpr std::string_view kBluosControlUnavailable = "BluOS control not available yet";

class BluosControl {
 public:
  virtual ~BluosControl() = default;

  // A plain GET of a player URL (port 11000), given up after 3 s.
  virtual Status bluos_http_get(const std::string& url) = 0;
  virtual Status bluos_stop(const std::string& ip) = 0;
  virtual Status bluos_seek(const std::string& ip, std::uint32_t seconds) = 0;
  // The /Status volume (0 to 100), nothing when the status holds none.
  virtual Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip,
                                                                  std::chrono::milliseconds limit) = 0;
  virtual Status bluos_set_volume(const std::string& ip, std::uint8_t volume) = 0;
};

// The players' own blocking client.
class BlockingBluosControl final : public BluosControl {
 public:
  Status bluos_http_get(const std::string& url) override;
  Status bluos_stop(const std::string& ip) override;
  Status bluos_seek(const std::string& ip, std::uint32_t seconds) override;
  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip,
                                                          std::chrono::milliseconds limit) override;
  Status bluos_set_volume(const std::string& ip, std::uint8_t volume) override;
};

}  // namespace corvane::bluesound
