#pragma once
// Test seams of the catalogue rebuild: each step of the promotion calls the hook with its name
// ("built", "validated", "checkpointed", "fossil_linked", "side_files_moved", "promoted").

#include <functional>
#include <string_view>

namespace corvane::local_core_adapter {

void set_rebuild_step_hook_for_tests(std::function<void(std::string_view step)> hook);

}  // namespace corvane::local_core_adapter
