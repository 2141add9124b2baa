#pragma once
// Hooks that only test programs switch on. A shipped program never calls
// `enable_test_hooks`, so a catalogue row cannot make it fail jobs on purpose.

namespace corvane::local::jobs {

void enable_test_hooks();
bool test_hooks_enabled();

}  // namespace corvane::local::jobs
