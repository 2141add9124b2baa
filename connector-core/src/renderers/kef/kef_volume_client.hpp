#pragma once
// The KEF speakers' native volume client as their volume road and the monitors call it.
//
// Thread contract: called on the thread running the command or the monitor step, never with
// the state lock held; both members block on the network.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::kef_w2_volume {

// What a native call answers in a program built without the client.
inline constexpr std::string_view kKefNativeUnavailable = "KEF native volume not available yet";

class KefVolumeClient {
 public:
  virtual ~KefVolumeClient() = default;

  virtual Result<std::uint8_t> kef_get_volume(const std::string& ip) = 0;
  virtual Status kef_set_volume(const std::string& ip, std::uint8_t volume) = 0;
};

// The speakers' own HTTP client.
class NativeKefVolumeClient final : public KefVolumeClient {
 public:
  Result<std::uint8_t> kef_get_volume(const std::string& ip) override;
  Status kef_set_volume(const std::string& ip, std::uint8_t volume) override;
};

}  // namespace corvane::kef_w2_volume
