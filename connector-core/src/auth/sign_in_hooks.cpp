#include "auth/sign_in_hooks.hpp"

namespace corvane::auth {

int service_handoff_depth() { return 0; }
std::optional<std::string> service_memory_refresh_fp() { return std::nullopt; }
void remember_service_memory_refresh_fp(std::string_view) {}

void note_gui_auth_persisted(std::string_view, const std::optional<std::string>&) {}
void maybe_heal_service_after_gui_persist(const std::optional<std::string>&, std::string_view) {}
void apply_service_auth_reload_from_disk() {}
void schedule_service_auth_reload() {}

}  // namespace corvane::auth
