#include "renderers/capabilities/network_dsd_ladder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "audio/dsd_decimator.hpp"
#include "common/ascii.hpp"
#include "model/transport_kind.hpp"
#include "upnp/protocol_info.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"

namespace corvane::renderer_capabilities::network_dsd_ladder {
namespace {


constexpr std::string_view kLpcmMimes[] = {"audio/wav", "audio/x-wav", "audio/l16"};

bool is_lpcm_mime(std::string_view mime) {
  const auto lowered = ascii::lower(mime);
  return std::find(std::begin(kLpcmMimes), std::end(kLpcmMimes), lowered) != std::end(kLpcmMimes);
}

bool finds(std::string_view mime, const std::optional<RendererCapabilities>& caps,
           const std::vector<std::string>& sink_protocols) {
  return pick_protocol_info(mime, caps, sink_protocols).has_value();
}

// An unsigned 32-bit decimal with an optional '+'.
std::optional<std::uint32_t> parse_rate(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends the "rate=" values of a ';'-separated parameter list.
void append_listed_rates(std::string_view parameters, std::vector<std::uint32_t>& rates) {
  std::size_t at = 0;
  while (at <= parameters.size()) {
    const auto semicolon = parameters.find(';', at);
    const auto piece = ascii::trim(parameters.substr(at, semicolon == std::string_view::npos ? std::string_view::npos
                                                                                             : semicolon - at));
    if (piece.starts_with("rate=")) {
      if (const auto rate = parse_rate(piece.substr(5))) rates.push_back(*rate);
    }
    if (semicolon == std::string_view::npos) break;
    at = semicolon + 1;
  }
}

// The "rate=" values of the entries whose MIME passes `accepts`, from the parsed entries and
// the raw texts both; a raw text's rates are read from its fourth field and from parameters of
// its MIME field ("audio/L16;rate=88200;channels=2"), where renderers often put them.
template <typename MimeFilter>
std::vector<std::uint32_t> listed_rates(const std::optional<RendererCapabilities>& caps,
                                        const std::vector<std::string>& sink_protocols, MimeFilter accepts) {
  std::vector<std::uint32_t> rates;
  if (caps) {
    for (const auto& entry : caps->entries) {
      if (accepts(entry.mime) && entry.rate) rates.push_back(*entry.rate);
    }
  }
  for (const auto& raw : sink_protocols) {
    std::vector<std::string_view> fields;
    std::string_view rest = raw;
    for (int i = 0; i < 3; ++i) {
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      fields.push_back(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    if (fields.size() < 3 || !accepts(fields[2])) continue;
    if (const auto semicolon = fields[2].find(';'); semicolon != std::string_view::npos) {
      append_listed_rates(fields[2].substr(semicolon + 1), rates);
    }
    append_listed_rates(rest.substr(0, rest.find(':')), rates);
  }
  return rates;
}

std::uint32_t highest_lpcm_rate(const std::optional<RendererCapabilities>& caps,
                                const std::vector<std::string>& sink_protocols) {
  const auto rates = listed_rates(caps, sink_protocols, is_lpcm_mime);
  return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
}

bool admits_native(const RouteInputs& inputs, std::optional<NetworkDsdRung> persisted) {
  if (persisted == NetworkDsdRung::NativeUnadvertised) return true;
  if (inputs.caps && inputs.caps->advertises_native_dsd) return true;
  using device_profile::DeviceFlag;
  if (inputs.profile.has(DeviceFlag::is_auralic) || inputs.profile.has(DeviceFlag::takes_unadvertised_native_dsd)) {
    return true;
  }
  if (inputs.verified == nullptr) return false;
  const auto verified = inputs.verified->lookup(inputs.renderer_id);
  return verified && verified->format_type == "dsd_native";
}

// The PCM rung converts to FLAC, so only a renderer that takes FLAC (or says nothing of what
// it takes) is offered it: announcing the FLAC stream as WAV would misdescribe it.
bool admits_pcm(const std::optional<RendererCapabilities>& caps, const std::vector<std::string>& sink_protocols) {
  return !local_file_format_route::renderer_advertised_anything(caps, sink_protocols) ||
         finds("audio/flac", caps, sink_protocols);
}

}  // namespace

std::string_view dsd_rate_name(std::uint32_t dsd_rate) {
  switch (dsd_rate) {
    case 2822400: return "DSD64";
    case 5644800: return "DSD128";
    case 11289600: return "DSD256";
    case 22579200: return "DSD512";
    default: return "DSD";
  }
}

std::string_view rung_failure_label(NetworkDsdRung rung) {
  switch (rung) {
    case NetworkDsdRung::NativeUnadvertised: return "native DSF/DFF";
    case NetworkDsdRung::DopWav: return "DoP in LPCM WAV";
    case NetworkDsdRung::PcmConverted: return "DSD → PCM (converted)";
  }
  return "native DSF/DFF";
}

std::string native_dsd_mime(std::string_view path, std::string_view mime) {
  if (is_dsd_mime(mime)) return std::string(mime);
  return ascii::lower(path).ends_with(".dff") ? "audio/x-dff" : "audio/x-dsf";
}

bool supports_dop_carrier(const std::optional<RendererCapabilities>& caps,
                          const std::vector<std::string>& sink_protocols, std::uint32_t dsd_rate) {
  if (!finds("audio/flac", caps, sink_protocols) && !finds("audio/wav", caps, sink_protocols) &&
      !finds("audio/L16", caps, sink_protocols)) {
    return false;
  }
  return highest_lpcm_rate(caps, sink_protocols) >= dsd_rate / 16;
}

std::uint32_t pcm_rate_for(std::uint32_t dsd_rate, const std::optional<RendererCapabilities>& caps,
                           const std::vector<std::string>& sink_protocols) {
  const auto any_mime = [](std::string_view) { return true; };
  const auto rates = listed_rates(caps, sink_protocols, any_mime);
  const auto lists = [&](std::uint32_t rate) { return std::find(rates.begin(), rates.end(), rate) != rates.end(); };
  const auto reaches_exactly = [&](std::uint32_t rate) {
    return dsd_demuxer::plan_decimation(dsd_rate, rate).output_rate == rate;
  };
  for (const std::uint32_t rate : {dsd_demuxer::kNetworkPcmRate, kLowNetworkPcmRate}) {
    if (lists(rate) && reaches_exactly(rate)) return rate;
  }
  // What the proxy's decimation for network renderers delivers: 176,400 Hz for the 44.1 kHz
  // family; a 48 kHz-family rate (3.072 MHz and its multiples) halves down to 96,000 Hz, and the
  // renderer is told that rate, not the one it never gets.
  return dsd_demuxer::plan_decimation(dsd_rate, dsd_demuxer::kNetworkPcmRate).output_rate;
}

std::optional<LocalFormatRoute> plan_for_rung(NetworkDsdRung rung, std::string_view path, std::string_view mime,
                                              const std::optional<RendererCapabilities>& caps,
                                              const std::vector<std::string>& sink_protocols,
                                              std::uint32_t dsd_rate) {
  LocalFormatRoute route;
  route.dsd_rung = rung;
  switch (rung) {
    case NetworkDsdRung::NativeUnadvertised:
      route.label = caps && caps->advertises_native_dsd ? "direct DSD" : "direct DSD (native, unadvertised MIME)";
      route.mime = native_dsd_mime(path, mime);
      return route;
    case NetworkDsdRung::DopWav:
      if (!supports_dop_carrier(caps, sink_protocols, dsd_rate)) return std::nullopt;
      route.label = fmt::format("DoP in LPCM WAV ({} Hz)", dsd_rate / 16);
      route.mime = "audio/wav";
      route.transcode = RendererTranscode::DsdToDopWav;
      return route;
    case NetworkDsdRung::PcmConverted:
      if (!admits_pcm(caps, sink_protocols)) return std::nullopt;
      route.pcm_rate = pcm_rate_for(dsd_rate, caps, sink_protocols);
      route.label = fmt::format("DSD → PCM (converted, up to {} Hz)", *route.pcm_rate);
      route.mime = "audio/flac";
      route.transcode = RendererTranscode::DsdToPcmFlac;
      return route;
  }
  return std::nullopt;
}

std::optional<NetworkDsdRung> persisted_rung(const RouteInputs& inputs) {
  if (!inputs.device_settings || !inputs.device_settings->network_dsd_rung) return std::nullopt;
  return rung_from_text(*inputs.device_settings->network_dsd_rung);
}

std::vector<NetworkDsdRungPlan> ordered_dsd_rung_plans(const RouteInputs& inputs) {
  if (corvane::renderer::is_kind(inputs.transport_type, corvane::renderer::TransportKind::local_native)) return {};
  const auto persisted = persisted_rung(inputs);
  std::vector<NetworkDsdRung> admitted;
  if (!inputs.force_pcm_for_dsd) {
    if (admits_native(inputs, persisted)) admitted.push_back(NetworkDsdRung::NativeUnadvertised);
    if (supports_dop_carrier(inputs.caps, inputs.sink_protocols, inputs.dsd_rate)) {
      admitted.push_back(NetworkDsdRung::DopWav);
    }
  }
  if (admits_pcm(inputs.caps, inputs.sink_protocols)) admitted.push_back(NetworkDsdRung::PcmConverted);
  if (persisted) {
    if (const auto found = std::find(admitted.begin(), admitted.end(), *persisted); found != admitted.end()) {
      std::rotate(admitted.begin(), found, found + 1);
    }
  }
  std::vector<NetworkDsdRungPlan> plans;
  for (const auto rung : admitted) {
    if (auto route = plan_for_rung(rung, inputs.path, inputs.mime, inputs.caps, inputs.sink_protocols,
                                   inputs.dsd_rate)) {
      plans.push_back({std::move(*route), rung});
    }
  }
  return plans;
}

LocalFormatRoute route_dsd_for_network(const RouteInputs& inputs) {
  auto plans = ordered_dsd_rung_plans(inputs);
  if (!plans.empty()) return std::move(plans.front().route);
  LocalFormatRoute failure;
  failure.label = all_rungs_failed_message({std::string(rung_failure_label(NetworkDsdRung::NativeUnadvertised)),
                                            std::string(rung_failure_label(NetworkDsdRung::DopWav)),
                                            std::string(rung_failure_label(NetworkDsdRung::PcmConverted))});
  failure.error = failure.label;
  failure.mime = native_dsd_mime(inputs.path, inputs.mime);
  return failure;
}

Status persist_successful_rung(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                               NetworkDsdRung rung) {
  state::DeviceSettingsMap settings_copy;
  {
    auto guard = state.lock();
    if (!guard.ok()) return guard.error();
    auto& inner = **guard;
    const std::string id(renderer_id);
    if (auto renderer = inner.renderers.find(id); renderer != inner.renderers.end()) {
      renderer->second.network_dsd_rung = rung;
    }
    inner.device_settings[id].network_dsd_rung = std::string(rung_text(rung));
    settings_copy = inner.device_settings;
  }
  // No file I/O while the state is locked.
  return state::save_device_settings(state.device_dir(), settings_copy);
}

std::string all_rungs_failed_message(const std::vector<std::string>& tried_labels) {
  if (tried_labels.empty()) return std::string(kNoDsdDeliveryText);
  return fmt::format("{} Tried: {}.", kNoDsdDeliveryText, fmt::join(tried_labels, "; then "));
}

}  // namespace corvane::renderer_capabilities::network_dsd_ladder
