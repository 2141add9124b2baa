#include "playback/register_file_url.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvane-local/paths.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "playback/play_file_probe.hpp"
#include "proxy/port_state.hpp"
#include "proxy/streams.hpp"
#include "state/app_state_lock.hpp"
#include "proxy/listener.hpp"

namespace corvane::playback {
namespace {

constexpr std::string_view kTarget = "corvane_connector::commands";

void log_rejected(const std::string& path, std::string_view reason, const std::string* detail) {
  nlohmann::json data{{"path", path}, {"reason", reason}};
  if (detail) data["detail"] = *detail;
  diagnostic_log::log("info", "library", "register_file_url_rejected", data);
}

}  // namespace

Result<std::string> register_file_url(app_state_lock::AppStateLock& state, local_core_adapter::LocalCoreHandle& library,
                                      std::string_view file_path) {
  const std::string given(file_path);
  CORVANE_LOG_INFO(kTarget, "[register_file_url] file={}", given);
  if (auto probed = commands::probe_play_file_with_remount(given, state.playback().share_remount()); !probed) {
    const std::string& error = probed.error().message;
    CORVANE_LOG_WARN(kTarget, "[register_file_url] file access failed after remount attempt: {}", error);
    if (error.starts_with("File not found:") || error.find("fda_permission") != std::string::npos) return Error(error);
    return Error(commands::classify_play_local_file_error(given, error));
  }
  std::error_code resolve_error;
  const std::filesystem::path canonical = std::filesystem::canonical(given, resolve_error);
  if (resolve_error) return Error(fmt::format("Cannot resolve path {}: {}", given, resolve_error.message()));

  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::uint16_t state_port = 0;
  std::vector<std::filesystem::path> roots;
  {
    auto locked = state.lock();
    if (!locked) return locked.error();
    sessions = locked.value()->proxy_sessions;
    state_port = locked.value()->proxy_port;
    roots = locked.value()->canonical_jail_paths;
  }
  const std::uint16_t port = proxy::effective_proxy_port(*proxy::runtime_of(state).bound_port, state_port);

  // Without library folders the catalogue decides; without a catalogue nothing is allowed.
  const std::string display = local::paths::storage_path_string(canonical);
  auto allowed = local_library::playback_jail::file_allowed_for_library_playback(library, canonical, roots);
  if (!allowed) {
    const std::string detail = allowed.error().message;
    CORVANE_LOG_WARN(kTarget, "[register_file_url] jail check failed: {}", detail);
    log_rejected(display, "jail_check_error", &detail);
    return Error(std::string(kOutsideLibraryError));
  }
  if (!*allowed) {
    std::vector<std::string> root_texts;
    for (const auto& root : roots) root_texts.push_back(root.string());
    CORVANE_LOG_WARN(kTarget, "[register_file_url] REJECTED — path {:?} is outside all library sources: {}", display,
                     root_texts);
    log_rejected(display, "outside_all_library_sources", nullptr);
    return Error(std::string(kOutsideLibraryError));
  }
  if (port == 0) return Error("Proxy not started");
  if (!sessions) return Error("Proxy not started");
  auto url = proxy::register_local_file(*proxy::runtime_of(state).lan_address, *proxy::runtime_of(state).bound_port,
                                        *proxy::runtime_of(state).session_watches, *sessions, display, "", port,
                                        proxy_session::StreamConsumer::Browser, std::nullopt, false);
  if (!url) return std::move(url).error();
  CORVANE_LOG_INFO(kTarget, "[register_file_url] session registered (loopback for local WebView)");
  return std::move(*url);
}

}  // namespace corvane::playback
