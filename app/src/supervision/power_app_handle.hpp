#pragma once
// The application handle the power holder posts its platform changes with, registered once
// by the setup sequence; the wake observer checks the main thread against it.

#include <optional>

#include "platform/shell.hpp"

namespace corvane::power {

// From now on platform changes run on the main thread. Only the first call counts.
void register_app_handle(const platform::shell::AppHandle& app);
std::optional<platform::shell::AppHandle> registered_app_handle();

}  // namespace corvane::power
