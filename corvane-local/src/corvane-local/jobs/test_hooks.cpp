#include "corvane-local/jobs/test_hooks.hpp"

#include <atomic>

namespace corvane::local::jobs {
namespace {
std::atomic<bool> g_enabled{false};
}

void enable_test_hooks() { g_enabled.store(true); }
bool test_hooks_enabled() { return g_enabled.load(); }

}  // namespace corvane::local::jobs
