#include "remote/tunnel_client_locator.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "common/child_process.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel::tunnel_cloudflared {
namespace {

constexpr std::string_view kLocatorTarget = "corvane_connector_core::tunnel";
constexpr const char* kClientName = "cloudflared";

bool has_any_execute_bit(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> running_executable_dir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self.parent_path();
}

// Copies the client beside the executable into the data directory; false when that failed.
bool extract_client(const std::filesystem::path& source, const std::filesystem::path& destination) {
  CORVANE_LOG_INFO(kLocatorTarget, "[Tunnel] extracting cloudflared: {} -> {}", source.string(), destination.string());
  if (auto made = fs::create_private_dirs(destination.parent_path()); !made) {
    CORVANE_LOG_ERROR(kLocatorTarget, "[Tunnel] failed to create dir {}: {}", destination.parent_path().string(),
                      made.error().message);
    return false;
  }
  std::error_code error;
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    CORVANE_LOG_ERROR(kLocatorTarget, "[Tunnel] failed to copy {} -> {}: {}", source.string(), destination.string(),
                      error.message());
    return false;
  }
  if (::chmod(destination.c_str(), 0755) != 0) {
    CORVANE_LOG_WARN(kLocatorTarget, "[Tunnel] chmod +x failed for {}: {}", destination.string(),
                     std::error_code(errno, std::generic_category()).message());
  }
  CORVANE_LOG_INFO(kLocatorTarget, "[Tunnel] extraction complete: {}", destination.string());
  return true;
}

}  // namespace

std::filesystem::path extracted_client_path() { return auth::app_support_dir() / kClientName; }

Result<std::string> find_cloudflared() {
  const auto extracted = extracted_client_path();
  bool usable = has_any_execute_bit(extracted);
  const auto own_dir = running_executable_dir();
  if (!usable && own_dir) {
    const auto beside = *own_dir / kClientName;
    std::error_code error;
    if (std::filesystem::exists(beside, error)) usable = extract_client(beside, extracted);
  }
  if (usable) {
    CORVANE_LOG_INFO(kLocatorTarget, "[Tunnel] using extracted binary: {}", extracted.string());
    return extracted.string();
  }
  if (child_process::command_available(kClientName)) {
    auto outcome = child_process::run({kClientName, "--version"}, std::chrono::seconds(10));
    if (outcome && outcome->succeeded()) {
      CORVANE_LOG_INFO(kLocatorTarget, "[Tunnel] using system cloudflared: {}", kClientName);
      return std::string(kClientName);
    }
  }
  // The tunnel is optional: without its client the connector works on, so this is no error.
  CORVANE_LOG_WARN(kLocatorTarget,
                   "[Tunnel] cloudflared binary not found — checked Application Support, bundled sidecar ({}), and "
                   "system PATH. Run download-cloudflared.sh before building.",
                   own_dir ? own_dir->string() : std::string("unknown"));
  return fail("cloudflared binary not found — tunnel disabled");
}

}  // namespace corvane::tunnel::tunnel_cloudflared
