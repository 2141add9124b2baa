#pragma once
// Formats the user confirmed a device really plays (DoP at a DSD rate on a DAC, native DSD on
// a network renderer), kept per device key in "verified-device-formats.json" in the data
// directory. The file is read once per program into a cache that is the truth from then on;
// every save rewrites the whole file atomically from the cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::verified_device_formats {

inline constexpr std::string_view kFileName = "verified-device-formats.json";

struct VerifiedDeviceFormat {
  std::string device_key;
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
  // "dop" and "dsd_native" mean something here; other values are kept as given.
  std::string format_type;
  std::optional<std::string> layout;
  // "DSD64", "DSD128", "DSD256" or "DSD512" for DoP entries.
  std::optional<std::string> dsd_rate;

  bool operator==(const VerifiedDeviceFormat&) const = default;
};

// Device key to entry.
using VerifiedFormats = std::map<std::string, VerifiedDeviceFormat>;

// The store of one data directory. Every operation holds its one lock throughout, file work
// included, so saves are serialised and a lookup never sees half a save.
class VerifiedFormatStore {
 public:
  explicit VerifiedFormatStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::optional<VerifiedDeviceFormat> lookup(std::string_view device_key);
  // Keeps the entry in the cache even when writing the file fails, so this run sees it.
  Status save(VerifiedDeviceFormat format);

  std::filesystem::path file_path() const { return directory_ / kFileName; }

 private:
  void ensure_loaded_locked();

  const std::filesystem::path directory_;
  std::mutex mutex_;  // guards cache_
  std::optional<VerifiedFormats> cache_;
};

// Reads the file of `directory`. A missing file is an empty store. A file that cannot be read
// or parsed is moved aside (the same name with ".unreadable-<unix seconds>" added) so the next
// save cannot wipe what it held; a parsable file with some bad entries keeps its good entries,
// and a copy of it is put aside the same way since the next save drops the bad ones.
VerifiedFormats load_store(const std::filesystem::path& directory);
// The same for the data directory.
VerifiedFormats load_store();

// The store of the data directory (as it was at first use) that the program which built
// `state` keeps for the state's life.
VerifiedFormatStore& verified_formats_of(const app_state_lock::AppStateLock& state);

// "endpoint:" and the trimmed endpoint identifier when it is not blank, else "name:" and the
// trimmed name with ASCII letters lower-cased.
std::string device_hardware_key(std::string_view endpoint_identifier, std::string_view device_name);
// The entry under the device's key, else under its "name:" key.
std::optional<VerifiedDeviceFormat> lookup_for_device(VerifiedFormatStore& store, std::string_view endpoint_identifier,
                                                      std::string_view device_name);
// A "dop" entry for the device whose DSD rate is exactly `dsd_rate_label`.
bool verified_dop_supported(VerifiedFormatStore& store, std::string_view endpoint_identifier,
                            std::string_view device_name, std::string_view dsd_rate_label);

}  // namespace corvane::verified_device_formats
