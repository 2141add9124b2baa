#pragma once
// The RAAT volume client as the RAAT volume road and the monitors call it.
//
// Thread contract: called on the thread running the command or the monitor step, never with
// the state lock held; every member blocks on the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

// What a call answers in a program built without the client.
inline constexpr std::string_view kRaatControlUnavailable = "RAAT control not available yet";

class RaatControl {
 public:
  virtual ~RaatControl() = default;

  // A host refusing the script's signature is noted in `signing`.
  virtual Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                               const std::string& ip, std::uint16_t port) = 0;
  virtual Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                                 std::uint16_t port, std::uint8_t volume) = 0;
  // The RAAT port the device answers on now, nothing when none answers; its requests carry
  // `signing`'s ids.
  virtual std::optional<std::uint16_t> raat_discover_port(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                          const std::string& ip) = 0;
};

// The protocol's own blocking client.
class BlockingRaatControl final : public RaatControl {
 public:
  Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                       const std::string& ip, std::uint16_t port) override;
  Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                         std::uint16_t port, std::uint8_t volume) override;
  std::optional<std::uint16_t> raat_discover_port(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                  const std::string& ip) override;
};

}  // namespace corvane::raat
