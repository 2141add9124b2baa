#include "supervision/escape_hatches_reset.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "diagnostics/process_exit.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "supervision/escape_hatches.hpp"
#include "supervision/escape_hatches_export.hpp"

extern char** environ;

namespace corvane::escape_hatches {
namespace {

constexpr std::string_view kResetTarget = "corvane_connector::escape_hatches";
constexpr std::string_view kConfirmMessage =
    "Reset Corvane's display profile and relaunch?\n\nSign-in and library data are kept. Use this when the window "
    "is blank.";

Status write_marker(const std::filesystem::path& marker) {
  std::error_code error;
  std::filesystem::create_directories(marker.parent_path(), error);
  if (error) return fail("create marker dir: " + error.message());
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << '1';
  out.close();
  if (!out) return fail("write(" + marker.string() + "): " + std::strerror(errno));
  return {};
}

// Starts this program again, not waited for: the new process outlives this one.
Status relaunch_self() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("current_exe: " + error.message());
  std::string program = executable.string();
  std::string argument(kEscapeResetArgument);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) return fail(std::string("relaunch spawn failed: ") + std::strerror(spawned));
  return {};
}

}  // namespace

std::filesystem::path webview_cache_dir() { return auth::app_cache_dir() / "webview"; }

std::optional<std::filesystem::path> pending_reset_marker_path(const platform::shell::AppHandle& app) {
  if (app.data_dir().empty()) return std::nullopt;
  return app.data_dir() / kPendingResetMarkerName;
}

Status clear_webview_profile_from_disk() {
  const std::filesystem::path folder = webview_cache_dir();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error)) || error) return {};
  std::filesystem::remove_all(folder, error);
  if (error) return fail("remove_dir_all(" + folder.string() + "): " + error.message());
  CORVANE_LOG_INFO(kResetTarget, "[EscapeHatch] removed web view cache {}", folder.string());
  return {};
}

void apply_pending_reset_before_webview(const platform::shell::AppHandle& app) {
  const std::optional<std::filesystem::path> marker = pending_reset_marker_path(app);
  if (!marker) return;
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*marker, error))) return;
  (void)clear_webview_profile_from_disk();
  std::filesystem::remove(*marker, error);
  CORVANE_LOG_INFO(kResetTarget, "[EscapeHatch] pending display-profile reset applied before the web view");
}

bool confirm_reset(const platform::shell::AppHandle& app) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  app.show_message_dialog({.title = "Reset Corvane",
                           .message = std::string(kConfirmMessage),
                           .kind = platform::shell::MessageKind::Warning,
                           .buttons = {"Cancel", "Reset"},
                           .default_button = 1},
                          [answer](std::optional<std::size_t> chosen) { answer->set_value(chosen == 1u); });
  if (answered.wait_for(kConfirmResetWait) != std::future_status::ready) return false;
  return answered.get();
}

Status reset_webview_profile_and_relaunch(const platform::shell::AppHandle& app) {
  emit_beacon("escape_hatch_reset_used", {{"os", "linux"}});
  if (Status cleared = clear_webview_profile_from_disk(); !cleared) {
    CORVANE_LOG_WARN(kResetTarget, "[EscapeHatch] disk profile reset: {} \u2014 marker still written",
                     cleared.error().message);
  }
  const std::optional<std::filesystem::path> marker = pending_reset_marker_path(app);
  if (!marker) return fail("app_local_data_dir unavailable");
  if (Status written = write_marker(*marker); !written) return written;
  if (Status relaunched = relaunch_self(); !relaunched) return relaunched;
  process_exit::log_exit_honest(process_exit::ExitReason::WebviewBootFailure, "escape_hatch_reset_relaunch");
  app.exit(0);
  return {};
}

void spawn_reset(const platform::shell::AppHandle& app, bool already_confirmed) {
  const std::shared_ptr<runtime::Runtime> runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->post_blocking(
      [app, already_confirmed] {
        if (!already_confirmed && !confirm_reset(app)) return;
        if (Status reset = reset_webview_profile_and_relaunch(app); !reset) {
          CORVANE_LOG_ERROR(kResetTarget, "[EscapeHatch] reset failed: {}", reset.error().message);
          show_native_error(app, "Could not reset Corvane", reset.error().message);
        }
      },
      "escape-hatch-reset");
}

}  // namespace corvane::escape_hatches
