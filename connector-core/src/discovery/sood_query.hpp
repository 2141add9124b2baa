#pragma once
// The SOOD query that asks Roon Ready endpoints to answer.

#include <cstdint>
#include <vector>

namespace corvane::raat {

// "SOOD", version 2, type "Q", then the properties "service_id" (the RAAT service) and
// "_tid" (a new random UUID): 98 bytes.
std::vector<std::uint8_t> build_sood_query();

}  // namespace corvane::raat
