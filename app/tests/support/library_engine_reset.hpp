#pragma once
// The engine handle and the write gate are process-wide: a test that may open the catalogue
// starts and ends with none, so the engine of an earlier test, opened in a folder that is gone,
// never answers for this one.

#include "local_library/library_write_init.hpp"
#include "local_library/local_core_adapter.hpp"
#include "local_library/local_core_handle.hpp"

namespace corvane::app::test_support {

inline void reset_library_engine_state() {
  local_core_adapter::reset_for_tests(local_core_adapter::local_core_handle());
  local_library::commands::reset_library_write_initialized(local_core_adapter::local_core_handle());
}

}  // namespace corvane::app::test_support
