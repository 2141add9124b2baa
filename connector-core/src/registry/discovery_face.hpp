#pragma once
// Device faces: the several records one physical player has (UPnP description, Roon Ready
// endpoint, OpenHome, BluOS), the tests that classify each record, and the folding of the
// faces of one address into one picker entry.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/renderer.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::discovery_face {

inline constexpr std::string_view kVolumeOnlyReason =
    "Roon-only endpoint \u2014 Corvane can control volume but cannot send it music";
inline constexpr std::string_view kUpnpLostReason =
    "UPnP endpoint lost \u2014 rediscovering. If this persists, pin the device IP in Settings.";
inline constexpr std::string_view kNotControllableReason = "Roon-only endpoint \u2014 not controllable by Corvane";

bool is_playable_picker_face(const renderer::Renderer& renderer);
bool is_raat_roon_face(const renderer::Renderer& renderer);
bool is_upnp_descriptor_face(const renderer::Renderer& renderer);
bool is_volumio_openhome_picker_face(const renderer::Renderer& renderer);

struct FaceFoldReport {
  // Folded (removed) face id to the id of the face it was folded into.
  std::map<std::string, std::string> folded_to;
};

// Folds the faces of one device and marks what the picker may offer; `orphans` learns the
// addresses seen with both faces and tells which lost their UPnP face; a face at a host in
// `signing` that refused a script for its signature is marked fixed-volume.
FaceFoldReport prepare_picker_renderer_list(std::vector<renderer::Renderer>& renderers,
                                            dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans,
                                            raat_code_signing::CodeSigningRecords& signing);

void apply_pinned_zone_remaps(app_state_lock::AppStateLock& state, const FaceFoldReport& report);

void mark_disabled(renderer::Renderer& entry, std::string_view reason);

void suppress_folded_face(std::string_view folded_id, std::string_view canonical_id,
                          std::string_view fold_kind, FaceFoldReport& report);

// Index into `faces` (positions in the list) of the canonical face; the last among equals.
std::size_t pick_playable_index(const std::vector<renderer::Renderer>& renderers,
                                const std::vector<std::size_t>& faces);
std::size_t pick_disabled_upnp_index(const std::vector<renderer::Renderer>& renderers,
                                     const std::vector<std::size_t>& faces);

using RendererMap = std::unordered_map<std::string, renderer::Renderer>;

// Why music cannot be sent to that renderer, if it cannot.
std::optional<std::string> roon_only_no_audio_reason(const RendererMap& renderers, std::string_view renderer_id,
                                                      dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans);

// Another face at `ip` that can receive music.
const renderer::Renderer* playable_sibling(const RendererMap& renderers, std::string_view renderer_id,
                                           std::string_view ip);

}  // namespace corvane::discovery_face
