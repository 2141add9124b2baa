#include "local_library/reads/interactive.hpp"

namespace corvane::local_library::interactive {

bool catalog_read_in_flight() { return local::interactive::catalog_reads_in_flight(); }

}  // namespace corvane::local_library::interactive
