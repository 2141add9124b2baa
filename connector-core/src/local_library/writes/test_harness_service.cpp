// The one file that knows where this build put its service program: a build with tests sets
// it, so other files keep their compiler-cache hits across build folders.

#include "local_library/writes/catalog_reset.hpp"

namespace corvane::local_library::catalog_reset {

std::optional<std::filesystem::path> test_harness_service_executable() {
#ifdef CORVANE_TEST_HARNESS_SERVICE
  return std::filesystem::path(CORVANE_TEST_HARNESS_SERVICE);
#else
  return std::nullopt;
#endif
}

}  // namespace corvane::local_library::catalog_reset
