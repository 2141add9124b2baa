#include "boot/verify_harness.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "boot/verify_harness_script.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "logging/logging.hpp"

namespace corvane::verify_harness {
namespace {

constexpr std::string_view kHarnessTarget = "corvane_connector::webview_cache";

// Only what the harness branches on: the snapshot's tokens never enter the page.
std::optional<nlohmann::json> snapshot_presence(const std::string& path) {
  const auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  const auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  const auto has_text = [&](const char* key) {
    return parsed->is_object() && parsed->contains(key) && (*parsed)[key].is_string() &&
           !(*parsed)[key].get_ref<const std::string&>().empty();
  };
  return nlohmann::json{{"has_refresh_token", has_text("refresh_token")}, {"has_user_id", has_text("user_id")}};
}

}  // namespace

std::optional<std::string> read_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool switch_on(const ReadVariable& read, const char* name) { return read(name) == std::optional<std::string>("1"); }

std::string harness_prefix(const ReadVariable& read) {
  std::string prefix;
  if (const auto snapshot_path = read(kAuthSnapshotVariable)) {
    if (const auto presence = snapshot_presence(*snapshot_path)) {
      prefix += "window.__CORVANE_VERIFY_AUTH_SNAPSHOT__ = " + presence->dump() + ";\n";
    }
  }
  if (switch_on(read, kSkipAuthSeedVariable)) prefix += "window.__CORVANE_VERIFY_SKIP_AUTH_SEED__ = true;\n";
  if (switch_on(read, kScalarAckProbeVariable)) prefix += "window.__CORVANE_SCALAR_ACK_PROBE__ = true;\n";
  return prefix;
}

std::string harness_script(std::string_view prefix) {
  return "setTimeout(function(){\n" + std::string(prefix) + std::string(kHarnessScript) + "\n}, 5000);";
}

void inject_if_verifying(const platform::shell::Window& window) {
  if (!switch_on(read_environment, kIpcVerifyVariable)) return;
  CORVANE_LOG_INFO(kHarnessTarget, "[WebView] injecting IPC verify harness (CORVANE_IPC_VERIFY=1)");
  if (const Status evaluated = window.eval(harness_script(harness_prefix(read_environment))); !evaluated) {
    CORVANE_LOG_WARN(kHarnessTarget, "[WebView] IPC verify harness inject failed: {}", evaluated.error().message);
  }
}

}  // namespace corvane::verify_harness
