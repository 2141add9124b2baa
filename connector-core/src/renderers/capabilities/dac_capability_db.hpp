#pragma once
// Known USB DACs and whether they decode DSD over PCM (DoP), up to which DSD rate: a fixed
// table matched by device name, overridden for DoP by what the user verified on the device.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::verified_device_formats {
class VerifiedFormatStore;
}

namespace corvane::dac_capability_db {

enum class DsdRate : std::uint8_t { Dsd64 = 1, Dsd128 = 2, Dsd256 = 3, Dsd512 = 4 };

// "DSD64" ... "DSD512".
std::string_view label(DsdRate rate);
// 2822400, 5644800, 11289600, 22579200.
std::uint32_t rate_hz(DsdRate rate);

struct DacCapabilityEntry {
  std::string_view vendor;
  std::span<const std::string_view> model_tokens;
  DsdRate max_dsd_rate;
  bool dop_supported;
  bool native_usb_dsd;
};

// The table in search order.
std::span<const DacCapabilityEntry> table();

// The first row, in table order, with a token in the name. Both are lower-cased (full Unicode)
// and a token matches only as whole words: where it begins or ends with a letter or digit,
// the name's neighbouring character must not be one, so "DAVE" finds "Chord DAVE" but not
// "Davey", and "M2" not "M2Tech". A token ending in another character ("SMSL SU-") is a
// prefix and matches "SMSL SU-9".
const DacCapabilityEntry* lookup(std::string_view device_name);

// A verified "dop" entry for the device at exactly this rate; otherwise a table row that
// decodes DoP up to at least this rate. A DAC the table does not list gets no DoP from it.
bool supports_dop_at_rate(verified_device_formats::VerifiedFormatStore& verified, std::string_view device_name,
                          DsdRate rate);

// The detection line on every call, and once per device name and run the beacon.
void log_detected_dac(std::string_view device_name);

}  // namespace corvane::dac_capability_db
