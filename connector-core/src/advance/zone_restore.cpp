#include "advance/zone_restore.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"

namespace corvane::zone_restore {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::zone_restore";
constexpr std::array<std::string_view, 5> kLocalOutputIds = {"local", "this_device", "this_computer", "this-computer",
                                                             "local_computer"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii::lower(a) == ascii::lower(b); }

}  // namespace

std::optional<renderer::Renderer> match_saved_renderer(const last_playback_session::LastPlaybackSession& saved,
                                                       std::span<const renderer::Renderer> renderers) {
  const std::string_view trimmed_id = ascii::trim(saved.zone_id);
  if (renderers.empty() || trimmed_id.empty()) return std::nullopt;
  const std::string normalised = renderer_registry::normalize_durable_id(saved.zone_id);
  const std::string durable_key = (normalised.starts_with("raat-") ? "id:" : "udn:") + normalised;
  const std::string_view saved_name = ascii::trim(saved.zone_name);
  // Rules from the strongest down: a later renderer with the same id beats an earlier one
  // that only shares the name.
  const std::array<std::function<bool(const renderer::Renderer&)>, 4> rules = {
      [&](const renderer::Renderer& r) { return r.id == trimmed_id; },
      [&](const renderer::Renderer& r) { return renderer_registry::normalize_durable_id(r.id) == normalised; },
      [&](const renderer::Renderer& r) { return renderer_registry::durable_key_for_renderer(r) == durable_key; },
      [&](const renderer::Renderer& r) {
        return !saved_name.empty() && equal_ignoring_ascii_case(ascii::trim(r.name), saved_name);
      },
  };
  for (const auto& rule : rules) {
    for (const auto& candidate : renderers) {
      if (rule(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string restore_script(const last_playback_session::LastPlaybackSession& saved, std::string_view matched_id) {
  return last_playback_session::seed::localstorage_seed_js(saved) +
         ";try{window.dispatchEvent(new CustomEvent('corvane-zone-restore-ready',{detail:{zoneId:" +
         last_playback_session::seed::js_literal(matched_id) + ",volume:" +
         std::to_string(saved.volume.value_or(0)) + "}}));}catch(e){}";
}

void on_renderer_list_for_boot_restore(const std::filesystem::path& directory, std::span<const renderer::Renderer> renderers,
                                       const MainWindowEval& evaluate) {
  const auto saved = last_playback_session::load(directory);
  if (!saved) return;
  const std::string_view trimmed_id = ascii::trim(saved->zone_id);
  if (trimmed_id.empty()) return;
  for (const auto local : kLocalOutputIds) {
    if (trimmed_id == local) return;
  }
  const auto matched = match_saved_renderer(*saved, renderers);
  if (!matched) return;
  const nlohmann::json detail = {{"renderer_id", matched->id},
                                 {"volume", saved->volume ? nlohmann::json(*saved->volume) : nlohmann::json(nullptr)},
                                 {"zone_name", matched->name}};
  CORVANE_LOG_INFO(kTarget, "[zone_restore] outcome=renderer_matched detail={}", detail.dump());
  diagnostic_log::log("info", "zone_restore", "renderer_matched", detail);
  if (!evaluate) return;
  if (const Status evaluated = evaluate(restore_script(*saved, matched->id)); !evaluated) {
    CORVANE_LOG_WARN(kTarget, "[zone_restore] webview eval failed: {}", evaluated.error().message);
  }
}

}  // namespace corvane::zone_restore
