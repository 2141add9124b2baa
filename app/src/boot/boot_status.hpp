#pragma once
// The start-up phase the window shows before the web interface is alive: kept, sent to the
// pages as "boot-status", written into the main page through its status hook, and shown again
// to the hook and the listeners once a shell page has loaded (a script evaluated while the page
// still loads is lost, and phases sent before it loaded reached no listener).

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace corvane::boot_status {

enum class BootStatusPhase { Starting, CheckingLibrary, LoadingSources, LoadingInterface };

std::string_view phase_name(BootStatusPhase phase);
std::string_view phase_message(BootStatusPhase phase);
std::optional<BootStatusPhase> phase_named(std::string_view name);

// The payload of "boot-status": {"phase": name, "message": message}.
std::string boot_status_payload(BootStatusPhase phase);
// Calls the page's `__CORVANE_BOOT_STATUS__.setStatus` when the page defines it; never throws.
std::string boot_status_script(BootStatusPhase phase);

// The phase most recently set on `app`, if any.
std::optional<BootStatusPhase> last_boot_phase(const platform::shell::AppHandle& app);

void set_phase(const platform::shell::AppHandle& app, BootStatusPhase phase);
void apply_to_window(const platform::shell::Window& window, BootStatusPhase phase);
// Shows the last phase again in the main window once its shell page has loaded: to its status
// hook and, as "boot-status", to its listeners.
void note_boot_shell_ready(const platform::shell::Window& main_window);

}  // namespace corvane::boot_status
