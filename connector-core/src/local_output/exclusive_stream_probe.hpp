#pragma once
// What a remote PCM stream really is (its first bytes probed), the caller's hint reconciled
// with it, the last format opened per device, the report of a shared-mixer fallback that the
// play commands take once, and the beacon written for every such fallback.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local_output {

struct PcmStreamProbe {
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t channels = 0;
};

Result<PcmStreamProbe> probe_pcm_from_bytes(std::span<const std::uint8_t> prefix, std::string_view name_hint);
// Always the probe's (rate, bits); logs whether the hint agreed.
std::pair<std::uint32_t, std::uint32_t> reconcile_open_pcm_format(std::string_view url, std::uint32_t rate,
                                                                  std::uint32_t bits, const PcmStreamProbe& probe);

struct DeviceFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
};

struct ExclusiveOpenReport {
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
  bool format_changed = false;
  bool shared_fallback = false;
};

// What the exclusive engine remembers of its opens: each device's last format and the report
// of a shared fallback waiting for the evidence monitor. Held by the engine.
class ExclusiveOpenMemory {
 public:
  std::optional<DeviceFormat> last_format_for_device(std::string_view device_key) const;
  // Every successful exclusive open is remembered, so a later fallback can tell a format change.
  void record_device_format(std::string_view device_key, std::uint32_t rate, std::uint32_t bits);
  void stage_shared_fallback_report(bool format_changed, std::uint32_t rate, std::uint32_t bits);
  std::optional<ExclusiveOpenReport> take_pending_open_report();

 private:
  mutable std::mutex mutex_;  // guards every field
  std::map<std::string, DeviceFormat, std::less<>> last_format_;
  std::optional<ExclusiveOpenReport> pending_;
};
// {"sampleRate", "bitDepth", "formatTransition", "sharedFallback"} as the evidence monitor reads it.
std::string open_report_json(const ExclusiveOpenReport& report);

nlohmann::json exclusive_fallback_shared_payload(std::string_view device_id, std::uint32_t source_rate,
                                                 std::uint32_t mix_rate, std::string_view reason);
void emit_exclusive_fallback_shared_beacon(std::string_view device_id, std::uint32_t source_rate,
                                           std::uint32_t mix_rate, std::string_view reason);

}  // namespace corvane::local_output
