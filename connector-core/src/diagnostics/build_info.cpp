#include "diagnostics/build_info.hpp"

#include <unistd.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "state/machine_id.hpp"

namespace corvane::build_info {

nlohmann::json fleet_beacon_context() {
  nlohmann::json context = nlohmann::json::object();
  context["machine_id"] = tunnel::get_machine_id();
  context["session"] = static_cast<std::uint32_t>(::getpid());
  return context;
}

}  // namespace corvane::build_info
