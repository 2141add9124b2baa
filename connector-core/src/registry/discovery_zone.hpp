#pragma once
// Hardware zones: a key per physical player that survives a change of id or address, and the
// rebind that retires older registry entries of the same hardware when it registers again.

#include <memory>
#include <string>
#include <string_view>

#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::discovery_zone {

// "hw:<raat suffix>", "hw:<manufacturer>:<model>:<name>" or empty.
std::string hardware_zone_key(std::string_view manufacturer, std::string_view model,
                              std::string_view raat_suffix, std::string_view name);

// The part of `id` after "raat-", or empty.
std::string_view raat_suffix_of(std::string_view id);

// Removes the entries that are the incoming renderer's hardware under another id, moving
// their custom name and settings to it and leaving an alias. Does not insert the incoming
// record. Returns its id. Takes the state lock itself.
std::string dedup_and_rebind_zone(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                  const renderer::Renderer& incoming);

}  // namespace corvane::discovery_zone
