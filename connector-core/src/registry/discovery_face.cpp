#include "registry/discovery_face.hpp"

#include <set>
#include <tuple>

#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "logging/logging.hpp"
#include "model/renderer_profile.hpp"
#include "upnp/control_url_checks.hpp"
#include "registry/raat_code_signing.hpp"
#include "registry/registry_listener.hpp"
#include "state/listening_evidence.hpp"

namespace corvane::discovery_face {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_face";

using device_profile::DeviceFlag;

// Linn and AURALiC devices play through OpenHome even where they also offer AVTransport.
bool prefers_openhome(const device_profile::DeviceProfile& profile) {
  return profile.has(DeviceFlag::is_linn) || profile.has(DeviceFlag::is_auralic);
}

bool has_raat_id(const renderer::Renderer& r) { return r.id.size() >= 5 && r.id.starts_with("raat-"); }
bool has_raat_name(const renderer::Renderer& r) { return r.name.size() >= 4 && r.name.starts_with("RAAT"); }
bool has_openhome_url(const renderer::Renderer& r) { return !r.openhome_playlist_url.empty(); }

bool has_real_upnp_control(const renderer::Renderer& r) {
  if (r.control_url.empty()) return false;
  return !r.location.empty() || !discovery_logic::is_synthetic_avtransport_url(r.control_url, r.ip);
}

std::string_view reason_for_lone_raat_face(dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans,
                                           const renderer::Renderer& r) {
  return dual_stack_orphan_recovery::is_upnp_rediscovery_pending(orphans, r.ip) ? kUpnpLostReason : kVolumeOnlyReason;
}

template <typename Map>
bool move_to_canonical(Map& map, const std::string& folded, const std::string& canonical) {
  auto node = map.extract(folded);
  if (node.empty()) return false;
  if (!map.contains(canonical)) {
    node.key() = canonical;
    map.insert(std::move(node));
  }
  return true;
}

}  // namespace

bool is_playable_picker_face(const renderer::Renderer& r) {
  if (has_raat_id(r)) return false;
  const auto kind = renderer::transport_kind_of(r);
  if (kind == renderer::TransportKind::bluesound) return r.can_play;
  if (kind == renderer::TransportKind::local_native) return !r.audio_device_id.empty() || r.can_play;
  return (has_real_upnp_control(r) || has_openhome_url(r)) && r.can_play;
}

bool is_raat_roon_face(const renderer::Renderer& r) {
  if (has_raat_id(r)) return true;
  if (is_playable_picker_face(r)) return false;
  const auto kind = renderer::transport_kind_of(r);
  if (kind == renderer::TransportKind::raat) return true;
  if (kind == renderer::TransportKind::local_native || kind == renderer::TransportKind::bluesound) return false;
  if (has_raat_name(r)) return true;
  return r.raat_port.has_value() && r.is_roon_ready && !has_real_upnp_control(r) && !has_openhome_url(r);
}

bool is_upnp_descriptor_face(const renderer::Renderer& r) {
  const auto kind = renderer::transport_kind_of(r);
  if (has_raat_id(r) || kind == renderer::TransportKind::local_native || kind == renderer::TransportKind::bluesound ||
      kind == renderer::TransportKind::raat) {
    return false;
  }
  if (!r.location.empty() || !r.control_url.empty()) return true;
  if (r.id.size() >= 5 && r.id.starts_with("uuid-")) return true;
  return r.id.find("uuid:") != std::string::npos;
}

bool is_volumio_openhome_picker_face(const renderer::Renderer& r) {
  const auto profile = renderer::device_profile_of(r);
  if (prefers_openhome(profile) || !profile.has(DeviceFlag::is_volumio)) return false;
  if (has_raat_id(r) || is_raat_roon_face(r)) return false;
  if (!has_openhome_url(r) && renderer::transport_kind_of(r) != renderer::TransportKind::openhome) return false;
  return r.control_url.empty();
}

void mark_disabled(renderer::Renderer& entry, std::string_view reason) {
  entry.picker_selectable = false;
  entry.picker_disabled_reason = std::string(reason);
  CORVANE_LOG_WARN(kTarget, "picker_entry_disabled_reason id={} ip={} name={} reason={}", entry.id, entry.ip,
                   entry.name, reason);
}

void suppress_folded_face(std::string_view folded_id, std::string_view canonical_id, std::string_view fold_kind,
                          FaceFoldReport& report) {
  report.folded_to.try_emplace(std::string(folded_id), std::string(canonical_id));
  CORVANE_LOG_WARN(kTarget, "{}_face_suppressed {}_id={} folded_to={}", fold_kind, fold_kind, folded_id, canonical_id);
  CORVANE_LOG_WARN(kTarget, "device_faces_folded {}_id={} canonical_id={}", fold_kind, folded_id, canonical_id);
}

std::size_t pick_playable_index(const std::vector<renderer::Renderer>& renderers, const std::vector<std::size_t>& faces) {
  const auto key = [&](const renderer::Renderer& r) {
    const bool preferred_openhome = prefers_openhome(renderer::device_profile_of(r)) && has_openhome_url(r);
    return std::make_tuple(preferred_openhome, !is_volumio_openhome_picker_face(r), !has_raat_id(r),
                           has_real_upnp_control(r) || has_openhome_url(r), !r.control_url.empty());
  };
  std::size_t best = faces.front();
  for (const std::size_t index : faces) {
    if (key(renderers[index]) >= key(renderers[best])) best = index;
  }
  return best;
}

std::size_t pick_disabled_upnp_index(const std::vector<renderer::Renderer>& renderers,
                                     const std::vector<std::size_t>& faces) {
  const auto key = [&](const renderer::Renderer& r) {
    return std::make_tuple(!has_raat_name(r), !r.control_url.empty(), r.name.size());
  };
  std::size_t best = faces.front();
  for (const std::size_t index : faces) {
    if (key(renderers[index]) >= key(renderers[best])) best = index;
  }
  return best;
}

FaceFoldReport prepare_picker_renderer_list(std::vector<renderer::Renderer>& renderers,
                                            dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans,
                                            raat_code_signing::CodeSigningRecords& signing) {
  FaceFoldReport report;
  std::set<std::string> to_remove;
  dual_stack_orphan_recovery::record_dual_stack_from_renderers(orphans, renderers);
  for (auto& entry : renderers) {
    raat_code_signing::apply_pending_to_renderer(signing, entry);
    entry.picker_selectable = true;
    entry.picker_disabled_reason.reset();
  }

  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < renderers.size(); ++i) {
    if (!renderers[i].ip.empty()) groups[renderers[i].ip].push_back(i);
  }

  const auto fold_others = [&](const std::vector<std::size_t>& group, std::size_t canonical, auto&& removable) {
    const std::string& canonical_id = renderers[canonical].id;
    for (const std::size_t index : group) {
      if (index == canonical) continue;
      const auto& face = renderers[index];
      if (is_raat_roon_face(face)) {
        suppress_folded_face(face.id, canonical_id, "raat", report);
        to_remove.insert(face.id);
      } else if (is_volumio_openhome_picker_face(face)) {
        suppress_folded_face(face.id, canonical_id, "volumio_oh", report);
        to_remove.insert(face.id);
      } else if (removable(face)) {
        to_remove.insert(face.id);
      }
    }
  };

  for (const auto& [ip, group] : groups) {
    if (group.size() == 1) {
      auto& only = renderers[group.front()];
      if (is_raat_roon_face(only)) mark_disabled(only, reason_for_lone_raat_face(orphans, only));
      continue;
    }
    std::vector<std::size_t> playable;
    std::vector<std::size_t> dead_upnp;
    for (const std::size_t index : group) {
      if (is_playable_picker_face(renderers[index])) {
        playable.push_back(index);
      } else if (is_upnp_descriptor_face(renderers[index])) {
        dead_upnp.push_back(index);
      }
    }
    if (!playable.empty()) {
      const std::size_t canonical = pick_playable_index(renderers, playable);
      fold_others(group, canonical, [](const renderer::Renderer& face) { return is_playable_picker_face(face); });
    } else if (!dead_upnp.empty()) {
      const std::size_t canonical = pick_disabled_upnp_index(renderers, dead_upnp);
      fold_others(group, canonical, [](const renderer::Renderer& face) {
        return is_upnp_descriptor_face(face) && !is_playable_picker_face(face);
      });
      mark_disabled(renderers[canonical], kNotControllableReason);
    } else {
      std::size_t kept = group.front();
      for (const std::size_t index : group) {
        if (is_raat_roon_face(renderers[index])) {
          kept = index;
          break;
        }
      }
      for (const std::size_t index : group) {
        if (index != kept) to_remove.insert(renderers[index].id);
      }
      mark_disabled(renderers[kept], reason_for_lone_raat_face(orphans, renderers[kept]));
    }
  }

  for (auto& entry : renderers) {
    if (entry.ip.empty() && is_raat_roon_face(entry)) mark_disabled(entry, kVolumeOnlyReason);
  }
  if (!to_remove.empty()) {
    std::erase_if(renderers, [&](const renderer::Renderer& entry) { return to_remove.contains(entry.id); });
  }
  return report;
}

void apply_pinned_zone_remaps(app_state_lock::AppStateLock& state, const FaceFoldReport& report) {
  if (report.folded_to.empty()) return;
  bool names_changed = false;
  bool settings_changed = false;
  {
    auto locked = state.lock();
    if (!locked) return;
    auto& inner = *locked.value();
    for (const auto& [folded, canonical] : report.folded_to) {
      if (folded != canonical) inner.renderer_aliases[folded] = canonical;
    }
    for (const auto& [folded, canonical] : report.folded_to) {
      if (folded == canonical) continue;
      const auto target = inner.renderers.find(canonical);
      if (target == inner.renderers.end()) {
        if (inner.active_renderer_id == folded) {
          CORVANE_LOG_WARN(kTarget, "pinned_zone_remapped from={} to={} reason=target_pending", folded, canonical);
        }
        continue;
      }
      names_changed = move_to_canonical(inner.custom_names, folded, canonical) || names_changed;
      settings_changed = move_to_canonical(inner.device_settings, folded, canonical) || settings_changed;
      if (inner.active_renderer_id == folded) inner.active_renderer_id = canonical;
      if (const auto name = inner.custom_names.find(canonical); name != inner.custom_names.end()) {
        target->second.custom_name = name->second;
      }
      CORVANE_LOG_WARN(kTarget, "pinned_zone_remapped from={} to={}", folded, canonical);
    }
  }
  if (names_changed) {
    state::CustomNames names;
    if (auto locked = state.lock()) names = locked.value()->custom_names;
    (void)state::save_custom_names(state.device_dir(), names);
  }
  if (settings_changed) {
    state::DeviceSettingsMap settings;
    if (auto locked = state.lock()) settings = locked.value()->device_settings;
    (void)state::save_device_settings(state.device_dir(), settings);
  }

  auto* listening = state.renderer_registry().listening();
  if (listening == nullptr) return;
  bool moved = false;
  for (const auto& [folded, canonical] : report.folded_to) {
    if (folded == canonical || listening->active_renderer_id() != folded) continue;
    bool canonical_present = false;
    if (auto locked = state.lock()) canonical_present = locked.value()->renderers.contains(canonical);
    if (canonical_present) {
      listening->set_active_renderer(canonical);
      moved = true;
    } else {
      listening->close_session(folded);
    }
  }
  if (moved) CORVANE_LOG_WARN(kTarget, "pinned_zone_remapped active_listening_session updated");
}

std::optional<std::string> roon_only_no_audio_reason(const RendererMap& renderers, std::string_view renderer_id,
                                                      dual_stack_orphan_recovery::OrphanRecoveryRecords& orphans) {
  const auto found = renderers.find(std::string(renderer_id));
  if (found == renderers.end()) return std::nullopt;
  const auto& record = found->second;
  if (!is_raat_roon_face(record) || !record.control_url.empty() || has_openhome_url(record)) return std::nullopt;
  if (!record.ip.empty() && playable_sibling(renderers, record.id, record.ip) != nullptr) return std::nullopt;
  return std::string(reason_for_lone_raat_face(orphans, record));
}

const renderer::Renderer* playable_sibling(const RendererMap& renderers, std::string_view renderer_id,
                                           std::string_view ip) {
  if (ip.empty()) return nullptr;
  for (const auto& [id, record] : renderers) {
    if (record.id != renderer_id && record.ip == ip && is_playable_picker_face(record)) return &record;
  }
  return nullptr;
}

}  // namespace corvane::discovery_face
