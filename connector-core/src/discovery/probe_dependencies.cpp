#include "discovery/probe_dependencies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::upnp {

std::vector<std::string_view> ProbeDependencies::missing() const {
  std::vector<std::string_view> names;
  if (!get_protocol_info) names.emplace_back("get_protocol_info");
  if (!discover_raat_port) names.emplace_back("discover_raat_port");
  if (!probe_raat_volume) names.emplace_back("probe_raat_volume");
  if (!load_script_rejected_invalid_code_signature) names.emplace_back("load_script_rejected_invalid_code_signature");
  if (!note_invalid_code_signature_host) names.emplace_back("note_invalid_code_signature_host");
  if (!is_maker_device) names.emplace_back("is_maker_device");
  if (!is_maker_streamer_name) names.emplace_back("is_maker_streamer_name");
  if (!is_w2_platform) names.emplace_back("is_w2_platform");
  if (!renderer_uses_stop_for_pause) names.emplace_back("renderer_uses_stop_for_pause");
  if (!is_synthetic_avtransport_url) names.emplace_back("is_synthetic_avtransport_url");
  if (!apply_descriptor_control_urls) names.emplace_back("apply_descriptor_control_urls");
  return names;
}

Status ProbeDependencies::check_complete() const {
  const auto names = missing();
  if (names.empty()) return {};
  return fail(fmt::format("renderer probe services incomplete: {}", fmt::join(names, ", ")));
}

}  // namespace corvane::upnp
