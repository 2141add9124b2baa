#pragma once
// The log target of the library commands, shared by the scan and the catalogue reads.

#include <string_view>

namespace corvane::local_library::commands {

inline constexpr std::string_view kCommandsTarget = "local_library::commands";

}  // namespace corvane::local_library::commands
