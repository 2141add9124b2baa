#pragma once
// The times the engine writes into the catalogue itself: RFC 3339 UTC with the offset "+00:00"
// and 0, 3, 6 or 9 fraction digits, the fewest that render the value exactly.

#include <string>

#include "common/time.hpp"

namespace corvane::local {

std::string catalogue_time_text(time::SystemTime at);
std::string catalogue_now_text();

}  // namespace corvane::local
