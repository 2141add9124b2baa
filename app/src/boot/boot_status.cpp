#include "boot/boot_status.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"

namespace corvane::boot_status {
namespace {

constexpr std::string_view kBootStatusTarget = "corvane_connector::boot_status";

struct PhaseText {
  BootStatusPhase phase;
  std::string_view name;
  std::string_view message;
};

constexpr std::array<PhaseText, 4> kPhaseTexts = {{
    {BootStatusPhase::Starting, "starting", "Starting\u2026"},
    {BootStatusPhase::CheckingLibrary, "checking_library", "Checking library\u2026"},
    {BootStatusPhase::LoadingSources, "loading_sources", "Loading library sources\u2026"},
    {BootStatusPhase::LoadingInterface, "loading_interface", "Loading interface\u2026"},
}};

const PhaseText& text_of(BootStatusPhase phase) {
  for (const auto& text : kPhaseTexts) {
    if (text.phase == phase) return text;
  }
  return kPhaseTexts.front();
}

// The app's last phase, held in its managed state. Its lock is held while a phase is shown
// (both steps only queue work for the main thread), so a page that loads meanwhile is shown
// the phases in order.
struct LastPhase {
  PoisonMutex<std::optional<BootStatusPhase>> phase;
};

LastPhase& last_phase_of(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<LastPhase>());
  return *app.state<LastPhase>();
}

}  // namespace

std::string_view phase_name(BootStatusPhase phase) { return text_of(phase).name; }
std::string_view phase_message(BootStatusPhase phase) { return text_of(phase).message; }

std::optional<BootStatusPhase> phase_named(std::string_view name) {
  for (const auto& text : kPhaseTexts) {
    if (text.name == name) return text.phase;
  }
  return std::nullopt;
}

std::string boot_status_payload(BootStatusPhase phase) {
  return nlohmann::json{{"phase", std::string(phase_name(phase))}, {"message", std::string(phase_message(phase))}}
      .dump();
}

std::string boot_status_script(BootStatusPhase phase) {
  const std::string name = nlohmann::json(std::string(phase_name(phase))).dump();
  const std::string message = nlohmann::json(std::string(phase_message(phase))).dump();
  return fmt::format(
      "(function(){{try{{var p={};var m={};var s=window.__CORVANE_BOOT_STATUS__;"
      "if(s&&typeof s.setStatus==='function'){{s.setStatus(p,m);}}}}catch(e){{}}}})();",
      name, message);
}

std::optional<BootStatusPhase> last_boot_phase(const platform::shell::AppHandle& app) {
  return *last_phase_of(app).phase.lock();
}

void set_phase(const platform::shell::AppHandle& app, BootStatusPhase phase) {
  // Looked up before the lock: the lookup waits for the main thread, which takes the lock too.
  const auto main_window = app.get_window(app::kMainWindowLabel);
  auto last = last_phase_of(app).phase.lock();
  *last = phase;
  const std::string text = fmt::format("[boot_status] phase={} message={}", phase_name(phase), phase_message(phase));
  CORVANE_LOG_INFO(kBootStatusTarget, "{}", text);
  diagnostic_log::log("info", "system", text,
                      nlohmann::json{{"phase", std::string(phase_name(phase))},
                                     {"message", std::string(phase_message(phase))}});
  if (main_window) apply_to_window(*main_window, phase);
  (void)app.emit("boot-status", boot_status_payload(phase));
}

void apply_to_window(const platform::shell::Window& window, BootStatusPhase phase) {
  const Status evaluated = window.eval(boot_status_script(phase));
  if (!evaluated) {
    CORVANE_LOG_DEBUG(kBootStatusTarget, "[boot_status] eval deferred (page may still be loading): {}",
                      evaluated.error().message);
  }
}

void note_boot_shell_ready(const platform::shell::Window& main_window) {
  const auto app = main_window.app();
  if (!app) return;
  const auto last = last_phase_of(*app).phase.lock();
  if (!*last) return;
  apply_to_window(main_window, **last);
  // The page's listeners missed every phase sent before it loaded.
  (void)app->emit("boot-status", boot_status_payload(**last));
}

}  // namespace corvane::boot_status
