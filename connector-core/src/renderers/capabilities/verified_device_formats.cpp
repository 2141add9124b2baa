#include "renderers/capabilities/verified_device_formats.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/ascii.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::verified_device_formats {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::verified_device_formats";
// Far above any real store; a larger file is treated as unreadable.
constexpr std::uintmax_t kMaxFileBytes = 4u * 1024 * 1024;

std::optional<std::uint32_t> read_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Nothing when a required key is missing or a value has the wrong type.
std::optional<VerifiedDeviceFormat> entry_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto number = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto found = value.find(key);
    return found == value.end() ? std::nullopt : read_u32(*found);
  };
  // Missing or null reads as absent; any other non-text value spoils the entry.
  const auto optional_text = [&](const char* key, bool& bad) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) bad = true;
    return found->is_string() ? std::optional<std::string>(found->get<std::string>()) : std::nullopt;
  };
  VerifiedDeviceFormat entry;
  auto device_key = text("device_key");
  auto format_type = text("format_type");
  const auto sample_rate = number("sample_rate");
  const auto bit_depth = number("bit_depth");
  if (!device_key || !format_type || !sample_rate || !bit_depth) return std::nullopt;
  bool bad = false;
  entry.device_key = std::move(*device_key);
  entry.format_type = std::move(*format_type);
  entry.sample_rate = *sample_rate;
  entry.bit_depth = *bit_depth;
  entry.layout = optional_text("layout", bad);
  entry.dsd_rate = optional_text("dsd_rate", bad);
  if (bad) return std::nullopt;
  return entry;
}

nlohmann::ordered_json entry_to_json(const VerifiedDeviceFormat& entry) {
  nlohmann::ordered_json object;
  object["device_key"] = entry.device_key;
  object["sample_rate"] = entry.sample_rate;
  object["bit_depth"] = entry.bit_depth;
  object["format_type"] = entry.format_type;
  if (entry.layout) object["layout"] = *entry.layout;
  if (entry.dsd_rate) object["dsd_rate"] = *entry.dsd_rate;
  return object;
}

std::filesystem::path aside_path(const std::filesystem::path& path) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::filesystem::path(path.string() + ".unreadable-" + std::to_string(seconds));
}

void move_aside(const std::filesystem::path& path, std::string_view why) {
  const auto aside = aside_path(path);
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  if (error) {
    CORVANE_LOG_WARN(kTarget, "[VerifiedFormat] {} is unreadable ({}) and could not be moved aside: {}", path.string(),
                     why, error.message());
    return;
  }
  CORVANE_LOG_WARN(kTarget, "[VerifiedFormat] {} is unreadable ({}); moved aside to {}", path.string(), why,
                   aside.string());
}

// Debug form of an optional text: None, or Some("text") with quotes and backslashes escaped.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\")";
}

}  // namespace

VerifiedFormats load_store(const std::filesystem::path& directory) {
  const auto path = directory / kFileName;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return {};
  auto text = fs::read_file(path, kMaxFileBytes);
  if (!text) {
    move_aside(path, text.error().message);
    return {};
  }
  auto parsed = json::parse_strict(*text, kMaxFileBytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("devices") || !(*parsed)["devices"].is_object()) {
    move_aside(path, parsed ? "no \"devices\" object" : parsed.error().message);
    return {};
  }
  VerifiedFormats formats;
  std::vector<std::string> bad_keys;
  for (const auto& [key, value] : (*parsed)["devices"].items()) {
    if (auto entry = entry_from_json(value)) formats.emplace(key, std::move(*entry));
    else bad_keys.push_back(key);
  }
  if (!bad_keys.empty()) {
    // The next save rewrites the file without these entries: keep the original beside it.
    const auto aside = aside_path(path);
    const auto kept = fs::write_file_atomic(aside, *text, fs::FileMode::Private);
    CORVANE_LOG_WARN(kTarget, "[VerifiedFormat] skipped {} unreadable entr{} of {} ({}); original {}",
                     bad_keys.size(), bad_keys.size() == 1 ? "y" : "ies", path.string(), fmt::join(bad_keys, ", "),
                     kept ? "kept as " + aside.string() : "could not be kept: " + kept.error().message);
  }
  return formats;
}

VerifiedFormats load_store() { return load_store(auth::app_support_dir()); }

void VerifiedFormatStore::ensure_loaded_locked() {
  if (!cache_) cache_ = load_store(directory_);
}

std::optional<VerifiedDeviceFormat> VerifiedFormatStore::lookup(std::string_view device_key) {
  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
  const auto found = cache_->find(std::string(device_key));
  if (found == cache_->end()) return std::nullopt;
  return found->second;
}

Status VerifiedFormatStore::save(VerifiedDeviceFormat format) {
  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
  CORVANE_LOG_INFO(kTarget, "[VerifiedFormat] saved device_key={} rate={} bits={} type={} layout={}", format.device_key,
                   format.sample_rate, format.bit_depth, format.format_type, debug_text(format.layout));
  const std::string key = format.device_key;
  (*cache_)[key] = std::move(format);
  if (auto created = fs::create_private_dirs(directory_); !created) {
    return fail("mkdir verified formats: " + created.error().message);
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::object();
  for (const auto& [device_key, entry] : *cache_) devices[device_key] = entry_to_json(entry);
  nlohmann::ordered_json root;
  root["devices"] = std::move(devices);
  const auto text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = fs::write_file_atomic(file_path(), text, fs::FileMode::Private); !written) {
    return fail("write verified formats: " + written.error().message);
  }
  return {};
}

namespace {

// The state's part: the data directory's store, made at its first use.
struct DataDirectoryFormats {
  VerifiedFormatStore store{auth::app_support_dir()};
};

}  // namespace

VerifiedFormatStore& verified_formats_of(const app_state_lock::AppStateLock& state) {
  return state.part<DataDirectoryFormats>().store;
}

std::string device_hardware_key(std::string_view endpoint_identifier, std::string_view device_name) {
  const auto endpoint = icu::trim_white_space(endpoint_identifier);
  if (!endpoint.empty()) return "endpoint:" + std::string(endpoint);
  return "name:" + ascii::lower(icu::trim_white_space(device_name));
}

std::optional<VerifiedDeviceFormat> lookup_for_device(VerifiedFormatStore& store, std::string_view endpoint_identifier,
                                                      std::string_view device_name) {
  if (auto found = store.lookup(device_hardware_key(endpoint_identifier, device_name))) return found;
  return store.lookup(device_hardware_key({}, device_name));
}

bool verified_dop_supported(VerifiedFormatStore& store, std::string_view endpoint_identifier,
                            std::string_view device_name, std::string_view dsd_rate_label) {
  const auto entry = lookup_for_device(store, endpoint_identifier, device_name);
  return entry && entry->format_type == "dop" && entry->dsd_rate && *entry->dsd_rate == dsd_rate_label;
}

}  // namespace corvane::verified_device_formats
