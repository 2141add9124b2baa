#include "neighbour_slots_report.hpp"

#include <fmt/format.h>

#include "common/hook_slots.hpp"
#include "logging/logging.hpp"

namespace corvane::app {

std::vector<std::string> empty_neighbour_slots() {
  std::vector<std::string> empty;
  return empty;
}

void log_empty_neighbour_slots() {
  const std::vector<std::string> empty = empty_neighbour_slots();
  CORVANE_LOG_INFO("corvane_connector::setup", "[Setup] empty neighbour slots: {}",
                   empty.empty() ? std::string("none") : fmt::format("{}", fmt::join(empty, ", ")));
}

}  // namespace corvane::app
