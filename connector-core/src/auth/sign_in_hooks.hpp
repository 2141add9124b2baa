#pragma once
// The places in the sign-in file's reads and writes where parts of the sign-in that are not
// built yet take their turn: the service's remembered token and its hand-off. Each is called
// exactly where its work belongs and does nothing until its area exists (queries answer
// "nothing there").

#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth {

// ---- refresh ownership between the programs ---------------------------------------------------
// Service hand-offs in progress.
int service_handoff_depth();
std::optional<std::string> service_memory_refresh_fp();
void remember_service_memory_refresh_fp(std::string_view fp);

// ---- the service's auth reload ------------------------------------------------------------------
void note_gui_auth_persisted(std::string_view new_fp, const std::optional<std::string>& previous_fp);
void maybe_heal_service_after_gui_persist(const std::optional<std::string>& previous_fp, std::string_view new_fp);
void apply_service_auth_reload_from_disk();
void schedule_service_auth_reload();

}  // namespace corvane::auth
