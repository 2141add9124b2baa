#include "discovery/renderer_probes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::upnp {

void RendererProbes::register_sink_protocol_probe(std::shared_ptr<const SinkProtocolProbe> probe) {
  sink_protocols_ = std::move(probe);
}

void RendererProbes::register_raat_probe(std::shared_ptr<const RaatProbe> probe) { raat_ = std::move(probe); }

std::vector<std::string_view> RendererProbes::missing() const {
  std::vector<std::string_view> names;
  if (!sink_protocols_) names.emplace_back("get_protocol_info");
  if (!raat_) {
    for (const std::string_view name : {"discover_raat_port", "probe_raat_volume",
                                        "load_script_rejected_invalid_code_signature",
                                        "note_invalid_code_signature_host"}) {
      names.push_back(name);
    }
  }
  return names;
}

Status RendererProbes::check_complete() const {
  const auto names = missing();
  if (names.empty()) return {};
  return fail(fmt::format("renderer probe services incomplete: {}", fmt::join(names, ", ")));
}

}  // namespace corvane::upnp
