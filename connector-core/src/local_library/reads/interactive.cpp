#include "local_library/reads/interactive.hpp"

namespace corvane::local_library::interactive {

bool catalog_read_in_flight() { return CATALOG_READS_IN_FLIGHT.load() > 0; }

}  // namespace corvane::local_library::interactive
