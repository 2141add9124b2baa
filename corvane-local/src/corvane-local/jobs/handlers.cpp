#include "corvane-local/jobs/handlers.hpp"

#include "corvane-local/error.hpp"

namespace corvane::local::jobs {
namespace {

TagDecodeResult walked_file_work_not_installed() {
  return TagDecodeFailure{false, std::nullopt, errors::invalid_job_type("read_tags (its job work is not installed)").message};
}

}  // namespace

TagDecodeResult JobHandlers::decode_walked_file(LocalLibrary& /*library*/, const std::string& /*path*/) {
  return walked_file_work_not_installed();
}

TagDecodeResult JobHandlers::walked_file_read_overran(LocalLibrary& /*library*/, const std::string& /*path*/,
                                                      std::chrono::nanoseconds /*limit*/) {
  return walked_file_work_not_installed();
}

}  // namespace corvane::local::jobs
