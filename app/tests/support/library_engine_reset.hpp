#pragma once
// A test's library runtime holds an engine handle of its own. A test that may open the catalogue
// starts and ends with no engine open, so the catalogue closes before its folder goes.

#include <memory>

#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::test_support {

// A runtime on a fresh engine handle, whose library areas have no part.
inline std::shared_ptr<local_library::LibraryRuntime> library_with_own_engine() {
  return std::make_shared<local_library::LibraryRuntime>(std::make_shared<local_core_adapter::LocalCoreHandle>());
}

inline void reset_library_engine_state(local_core_adapter::LocalCoreHandle& core) {
  local_core_adapter::reset_for_tests(core);
  local_library::commands::reset_library_write_initialized(core);
}

}  // namespace corvane::app::test_support
