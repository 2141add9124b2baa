#pragma once
// Where a subsystem reports a fault worth a fleet snapshot: the program installs the one sink
// that schedules the upload (its fleet diagnostics) at start, and removes it as it ends.
// Reports made while no sink is installed (before start, after the end, in tests) go nowhere.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::incident_reports {

// Must return at once; called on the reporter's thread.
using IncidentSink = std::function<void(std::string_view trigger, const std::optional<std::string>& device_id)>;

// Replaces the installed sink; an empty one removes it.
void set_incident_sink(IncidentSink sink);

// Hands the incident to the installed sink. Never fails towards the caller.
void schedule_incident_snapshot_for_device(std::string_view trigger,
                                           const std::optional<std::string>& device_id = std::nullopt);

}  // namespace corvane::incident_reports
