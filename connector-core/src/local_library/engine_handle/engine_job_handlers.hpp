#pragma once
// The job work this program installs on the library engine: tag reading with the engine's own
// artwork extraction behind it.

#include <memory>

#include "corvane-local/jobs/handlers.hpp"

namespace corvane::local_core_adapter {

std::shared_ptr<local::jobs::JobHandlers> make_engine_job_handlers();

}  // namespace corvane::local_core_adapter
