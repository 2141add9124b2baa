#include "local_output/exclusive_fleet_metrics.hpp"

#include "common/poison_mutex.hpp"

namespace corvane::exclusive_fleet_metrics {
namespace {

PoisonMutex<std::map<std::string, std::uint64_t>>& totals() {
  static PoisonMutex<std::map<std::string, std::uint64_t>> map;
  return map;
}

}  // namespace

void record_exclusive_init_failed_debounced(std::string_view device_key) {
  if (device_key.empty()) return;
  auto locked = totals().lock();
  if (!locked.was_poisoned()) ++(*locked)[std::string(device_key)];
}

std::map<std::string, std::uint64_t> exclusive_init_failed_debounced_totals() {
  auto locked = totals().lock();
  if (locked.was_poisoned()) return {};
  return *locked;
}

void reset_exclusive_fleet_metrics_for_tests() {
  totals().lock()->clear();
}

}  // namespace corvane::exclusive_fleet_metrics
