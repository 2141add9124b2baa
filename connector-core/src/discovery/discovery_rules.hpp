#pragma once
// The rules by which discovery turns what it hears into renderer records: SOOD endpoints into
// records, which devices are the maker's own or Roon Ready, which SOOD record an SSDP-described
// device absorbs, and which control URLs of a description may be trusted. Pure functions over
// records and maps the caller hands in (callers hold the state lock around the map).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "upnp/control_url_checks.hpp"
#include "upnp/dual_stack_openhome.hpp"
#include "model/renderer.hpp"

namespace corvane::raat_code_signing {
struct CodeSigningRecords;
}

namespace corvane::discovery_logic {

using RendererMap = std::unordered_map<std::string, renderer::Renderer>;
// Property name to value text of one SOOD answer.
using SoodProperties = std::map<std::string, std::string>;

// `signing` supplies and keeps the code-signing facts of the endpoint.
renderer::Renderer build_sood_renderer(raat_code_signing::CodeSigningRecords& signing, std::string_view id,
                                       std::string_view ip, std::string_view name,
                                       std::string_view model, std::string_view manufacturer,
                                       std::optional<std::uint16_t> raat_port,
                                       std::optional<std::string> custom_name, bool is_roon_ready,
                                       bool can_play, const SoodProperties& properties);

bool renderer_is_quentra(std::string_view name, std::string_view model, std::string_view manufacturer);

bool sood_renderer_is_roon_ready(std::string_view name, std::string_view model,
                                 std::string_view manufacturer, const SoodProperties& properties);

// The map key of the SOOD ("raat-") record at the candidate's address, if any.
std::optional<std::string> decide_ssdp_register(const RendererMap& renderers,
                                                const renderer::Renderer& candidate);

void upgrade_sood_with_ssdp(renderer::Renderer& sood, const renderer::Renderer& candidate);

// The id under which the record is held afterwards.
std::string rekey_sood_renderer_to_upnp(RendererMap& renderers, std::string_view sood_id,
                                        std::string_view upnp_id);

// True when a control URL or an OpenHome playlist URL was taken.
bool apply_descriptor_control_urls(renderer::Renderer& target, const renderer::Renderer& description);

// A newer description of the same device (same id and address, for example after it restarted
// on another port): its location, control URLs, OpenHome services and icon replace the
// recorded ones; names, settings and the user's choices stay. False, with `target` unchanged,
// when it is another device's or names no playback endpoint of the device.
bool adopt_fresher_description(renderer::Renderer& target, const renderer::Renderer& description);

}  // namespace corvane::discovery_logic
