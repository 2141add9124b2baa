#pragma once
// Probes that act on cloud guidance: the UPnP AVTransport and OpenHome Playlist control URLs
// looked for in device descriptions on well-known ports and paths, a BluOS player confirmed on
// its HTTP API, and the background task that SOOD discovery starts for a new renderer that
// cannot be played yet. Blocking: every request waits up to 2 seconds, one after the other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/device_guidance.hpp"
#include "renderers/intelligence.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::intelligence {

// The answer that stands for "a BluOS player answered"; never stored as a control URL.
inline constexpr std::string_view kBluesoundSentinel = "__bluesound__";

struct SweepOptions {
  std::vector<std::uint16_t> upnp_ports{1400, 38400, 8080, 49152, 1401, 60006, 8008, 9080};
  std::vector<std::uint16_t> openhome_ports{1400, 38400, 49152, 8080, 9080};
  std::vector<std::string> paths{"/description.xml", "/xml/device_description.xml", "/DeviceDescription.xml"};
  std::chrono::milliseconds request_limit{2000};
};

struct ProbeOptions {
  SweepOptions sweep;
  QueryOptions query;
};

std::string make_absolute_url(std::string_view host, std::uint16_t port, std::string_view url);
// The preferred ports first (0 and repeats skipped), then the base ports not yet taken.
std::vector<std::uint16_t> merge_probe_ports(const std::vector<std::uint16_t>& preferred,
                                             const std::vector<std::uint16_t>& base);
std::optional<std::string> extract_avt_url_from_xml(std::string_view xml, std::string_view host, std::uint16_t port);
std::optional<std::string> extract_openhome_url_from_xml(std::string_view xml, std::string_view host,
                                                         std::uint16_t port);

// (AVTransport URL, OpenHome Playlist URL or empty) from the first description that names an
// AVTransport service of the device itself.
std::optional<std::pair<std::string, std::string>> probe_upnp_ports(const std::string& ip,
                                                                    const std::vector<std::uint16_t>& extra_ports,
                                                                    const SweepOptions& options = {});
std::optional<std::string> probe_openhome_ports(const std::string& ip, const SweepOptions& options = {});

// The probe the guidance's transport asks for; two empty texts when nothing answered.
std::pair<std::string, std::string> guided_probe(const std::string& ip, const IntelligenceGuidance& guidance,
                                                 const std::vector<std::uint16_t>& extra_ports,
                                                 const SweepOptions& options = {});

// Guidance for the renderer, then the guided probe, and the record upgraded with what it found.
void background_intelligence_probe(const std::string& renderer_id,
                                   const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                   const ProbeOptions& options = {});

}  // namespace corvane::intelligence
