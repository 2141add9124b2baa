#pragma once
// The context object that ties a structured event to this machine and this process.

#include <nlohmann/json_fwd.hpp>

namespace corvane::build_info {

// {"machine_id": the machine identifier (not hashed), "session": the process id}, read anew on
// every call; events carry it under "ctx".
nlohmann::json fleet_beacon_context();

}  // namespace corvane::build_info
