#pragma once
// The three questions asked of a UPnP renderer again and again: its transport state, its
// position in the current track, and its volume. Each is one SOAP exchange plus the reading
// of the answer; the readers are exposed on their own so the play sequence and tests can
// feed them bodies. Blocking: callers run the queries on the blocking pool.
//
// Devices that answer GetVolume with HTTP 500 three times in a row are not polled again in
// this run (a process-wide record, one lock, one map or set operation per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "upnp/avtransport_client.hpp"
#include "upnp/rendering_control_client.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::soap {

inline constexpr std::string_view kAvTransportService = upnp::kAvTransportServiceType;
inline constexpr std::string_view kRenderingControlService = upnp::kRenderingControlServiceType;

struct PositionInfo {
  std::string track_uri;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::uint64_t rel_time_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t track = 1;
  bool operator==(const PositionInfo&) const = default;
};

struct TitleArtist {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  bool operator==(const TitleArtist&) const = default;
};

// GetTransportInfo: the CurrentTransportState text exactly as sent (untrimmed: " PLAYING "
// is not PLAYING to any caller).
Result<std::string> get_transport_state(const std::string& avtransport_url);
// GetPositionInfo; missing elements take their defaults, never an error.
Result<PositionInfo> get_position_info(const std::string& avtransport_url);
// The GetVolume HTTP-500 record: the devices' HTTP 500 answers in a row, and the devices that
// gave too many and are no longer polled. Guards itself.
struct GetVolumeRecords {
  PoisonMutex<std::unordered_map<std::string, std::uint32_t>> http_500_counts;
  PoisonMutex<std::unordered_set<std::string>> switched_off;
};
// The record `state` keeps for its life.
GetVolumeRecords& get_volume_records_of(app_state_lock::AppStateLock& state);

// RenderingControl GetVolume, 0 to 100. Fails at once with "GetVolume polling disabled for
// {host}" for a device switched off by `records`, and notes the answer there.
Result<std::uint8_t> get_upnp_volume(GetVolumeRecords& records, const std::string& rendering_control_url);

// Readers of the answers above. Errors: "Could not parse CurrentTransportState from
// response", "Could not parse CurrentVolume from response".
Result<std::string> transport_state_from_response(std::string_view body);
// GetTransportInfo's CurrentTransportStatus ("OK", "ERROR_OCCURRED"), trimmed; nothing when absent.
std::optional<std::string> transport_status_from_response(std::string_view body);
PositionInfo position_info_from_response(std::string_view body);
Result<std::uint8_t> volume_from_response(std::string_view body);

// Title (dc:title, else title) and artist (upnp:artist, else dc:creator) of track metadata
// that may arrive escaped once more (then unwrapped first); the texts come back decoded.
TitleArtist parse_didl_title_artist(std::string_view metadata);

// The host of a URL ("192.168.1.20", "fe80::1"), or empty when it does not parse.
std::string device_ip_from_url(std::string_view url);

// The record's bookkeeping. An empty key is never counted and never switched off.
void record_get_volume_success(GetVolumeRecords& records, const std::string& device_key);
void record_get_volume_http_500(GetVolumeRecords& records, const std::string& device_key);
bool is_get_volume_polling_disabled(GetVolumeRecords& records, const std::string& device_key);

}  // namespace corvane::soap
