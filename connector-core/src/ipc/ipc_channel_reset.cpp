#include "ipc/ipc_channel_reset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::ipc_channel_reset {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::ipc";

std::filesystem::path request_path() { return auth::app_support_dir() / "ipc_channel_reset.request"; }

std::string text_or_none(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string("none");
}

}  // namespace

void request_ipc_channel_reset(std::string_view old_fp, std::optional<std::string_view> new_fp) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  nlohmann::json record = {{"new_fp", new_fp ? std::string(*new_fp) : std::string("none")},
                           {"old_fp", std::string(old_fp)},
                           {"requested_at", seconds < 0 ? 0 : seconds}};
  const auto path = request_path();
  if (!fs::create_private_dirs(path.parent_path())) return;
  (void)fs::write_file_atomic(path, record.dump(), fs::FileMode::Private);
}

std::optional<ResetRequestWatch::FileSignature> ResetRequestWatch::signature_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileSignature{static_cast<std::uint64_t>(info.st_ino),
                       info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(info.st_size)};
}

void ResetRequestWatch::request(std::string_view old_fp, std::optional<std::string_view> new_fp) {
  requested_.store(true);
  request_ipc_channel_reset(old_fp, new_fp);
}

bool ResetRequestWatch::pending() const {
  if (requested_.load()) return true;
  const auto signature = signature_of(request_path());
  if (!signature) return false;
  std::lock_guard lock(mutex_);
  return served_ != signature;
}

std::optional<std::pair<std::string, std::string>> ResetRequestWatch::take_beacon_fps() {
  requested_.store(false);
  const auto path = request_path();
  const auto signature = signature_of(path);
  auto text = fs::read_file(path, 64 * 1024);
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && signature) {
    CORVANE_LOG_WARN(kTarget, "[IPC] ipc_channel_reset.request could not be removed: {}", error.message());
    std::lock_guard lock(mutex_);
    served_ = signature;
  }
  if (!text) return std::nullopt;
  const nlohmann::json record = nlohmann::json::parse(text.value(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return std::pair{text_or_none(record, "old_fp"), text_or_none(record, "new_fp")};
}

void emit_ipc_channel_reset_beacon(std::string_view old_fp, std::string_view new_fp) {
  CORVANE_LOG_WARN(kTarget, "[IPC] ipc_channel_reset old_fp={} new_fp={} \u2014 recreating listener", old_fp, new_fp);
  diagnostic_log::log("warn", "auth", "ipc_channel_reset",
                      {{"event", "ipc_channel_reset"}, {"new_fp", std::string(new_fp)}, {"old_fp", std::string(old_fp)}});
}

void cleanup_ipc_socket_file() {
  const auto path = auth::app_support_dir() / "corvane.sock";
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) std::filesystem::remove(path, error);
}

}  // namespace corvane::ipc_channel_reset

namespace corvane::ipc_health {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::ipc_health";

}  // namespace

void PingHealth::observe_query_result(std::string_view command, std::string_view error_text, bool succeeded) {
  if (command != "ping") return;
  if (succeeded) {
    strikes_.store(0);
    return;
  }
  // To a client, a missing socket file is a stopped service: rebinding cannot help, and a pinger
  // waiting for a service to come up would otherwise ask it to rebind again and again.
  if (!ipc::is_ipc_channel_error(error_text)) return;
  if (missing_socket_ == MissingSocket::not_a_strike && ipc::is_service_socket_missing(error_text)) return;
  const unsigned count = strikes_.fetch_add(1) + 1;
  if (count < 2) return;
  strikes_.store(0);
  request_reset_();
  CORVANE_LOG_WARN(kTarget, "[IPC] ipc_health_self_heal strikes={} \u2014 recreating listener", count);
  diagnostic_log::log("warn", "ipc", "ipc_health_self_heal", {{"event", "ipc_health_self_heal"}, {"strikes", count}});
}

}  // namespace corvane::ipc_health
