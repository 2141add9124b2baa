#include "app_library_listener.hpp"

#include "diagnostics/boot_phase_timing.hpp"

namespace corvane::app {

void AppLibraryListener::record_service_ready() { boot_phase_timing::record_service_ready(); }

}  // namespace corvane::app
