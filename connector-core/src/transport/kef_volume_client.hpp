#pragma once
// The KEF speakers' native volume client as the volume commands and monitors call it.
//
// Thread contract: called on the thread running the command or the monitor step, never with
// the state lock held; both members block on the network.

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace corvane::transport {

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

}  // namespace corvane::transport
