#include "scanner/timing.hpp"

namespace corvane::local::scanner::timing {

std::atomic<std::uint64_t> MUTEX_WAIT_NS{0};
std::atomic<std::uint64_t> FENCE_ABANDONED_JOBS{0};

}  // namespace corvane::local::scanner::timing
