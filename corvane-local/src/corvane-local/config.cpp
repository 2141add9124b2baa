#include "corvane-local/config.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/network_volume.hpp"
#include "common/utf8.hpp"
#include "corvane-local/error.hpp"

namespace corvane::local {
namespace {

constexpr std::size_t kMaxWorkers = 16;

std::optional<std::size_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::size_t Config::resolved_scan_parallel_workers_for_paths(
    const std::vector<std::string>& roots) const {
  std::size_t candidate = scan_parallel_workers;
  const char* variable = std::getenv("CORVANE_SCAN_PARALLEL");
  if (variable != nullptr && utf8::is_valid_utf8(variable)) {
    candidate = parse_unsigned(ascii::trim(variable)).value_or(scan_parallel_workers);
  } else {
    for (const auto& root : roots) {
      if (config::is_network_library_path(root)) {
        candidate = kMaxWorkers;
        break;
      }
    }
  }
  if (candidate == 0) return 1;
  return candidate > kMaxWorkers ? kMaxWorkers : candidate;
}

namespace config {

bool is_network_library_path(std::string_view path) {
  const std::string_view trimmed = ascii::trim(path);
  for (std::string_view prefix : {std::string_view("//"), std::string_view("\\\\"),
                                  std::string_view("smb://"), std::string_view("afp://")}) {
    if (trimmed.starts_with(prefix)) return true;
  }
  // On this platform shares are mounted anywhere; the mount table tells them apart.
  return network_volume::is_network_volume_path(trimmed);
}

Status ensure_dir(const std::filesystem::path& dir) {
  if (auto created = fs::create_private_dirs(dir); !created) {
    return errors::io(dir, created.error().message);
  }
  return {};
}

Status ensure_parent_dir(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return errors::app_data_dir_unavailable();
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  return ensure_dir(parent);
}

}  // namespace config
}  // namespace corvane::local
