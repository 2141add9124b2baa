#include "model/device_profile_table.hpp"

#include <array>
#include <functional>
#include <span>
#include <string>

#include "common/ascii.hpp"
#include "lib/icu/unicode_text.hpp"
#include "model/stream_rejected_devices.hpp"

namespace corvane::device_profile {
namespace {

enum class ProfileField { manufacturer, model, name, id, kef_w2_text };
// ascii: ASCII lower-casing; unicode: ICU full lower-casing; exact: the bytes as they are.
enum class ProfileFold { ascii, unicode, exact };
enum class ProfileMatch { equals, contains, prefix };

// Evidence a later row may require; never part of the published flags.
constexpr std::uint64_t kKefMaker = 1ULL << 48;
constexpr std::uint64_t kElectrocompanietMaker = 1ULL << 49;
constexpr std::uint64_t kQuentraMaker = 1ULL << 50;
constexpr std::uint64_t kDenonMaker = 1ULL << 51;
constexpr std::uint64_t kEvidenceBits = kKefMaker | kElectrocompanietMaker | kQuentraMaker | kDenonMaker;

constexpr std::uint64_t flag_bit(DeviceFlag flag) { return static_cast<std::uint64_t>(flag); }

struct ProfileRow {
  ProfileField field;
  ProfileFold fold;
  ProfileMatch match;
  std::string_view value;
  std::uint64_t sets;
  // Flags or evidence that rows above must have set for this row to count.
  std::uint64_t requires_bits = 0;
};

constexpr std::uint64_t kSonos = flag_bit(DeviceFlag::is_sonos) | flag_bit(DeviceFlag::proxy_for_sonos);
constexpr std::uint64_t kStopForPause = flag_bit(DeviceFlag::uses_stop_for_pause);
constexpr std::uint64_t kW2 = flag_bit(DeviceFlag::is_kef_w2_platform);
constexpr std::uint64_t kQuentra = flag_bit(DeviceFlag::is_quentra);
constexpr std::uint64_t kLinn = flag_bit(DeviceFlag::is_linn);
constexpr std::uint64_t kAuralic = flag_bit(DeviceFlag::is_auralic);
constexpr std::uint64_t kVolumio = flag_bit(DeviceFlag::is_volumio);
constexpr std::uint64_t kDenonHeos = flag_bit(DeviceFlag::is_denon_heos);
constexpr std::uint64_t kProxyHeos = flag_bit(DeviceFlag::proxy_for_heos);
constexpr std::uint64_t kPlainProtocolInfo = flag_bit(DeviceFlag::wants_plain_protocol_info);
constexpr std::uint64_t kPlaySoap = flag_bit(DeviceFlag::breaks_on_play_soap);
constexpr std::uint64_t kStopBeforeSet = flag_bit(DeviceFlag::breaks_on_stop_before_set);
constexpr std::uint64_t kProxyWiim = flag_bit(DeviceFlag::proxy_for_wiim);
constexpr std::uint64_t kProxyBridge = flag_bit(DeviceFlag::proxy_for_quentra_bridge);
constexpr std::uint64_t kProxyDione = flag_bit(DeviceFlag::proxy_for_dione);
constexpr std::uint64_t kProxyWeiss = flag_bit(DeviceFlag::proxy_for_weiss);
constexpr std::uint64_t kStopBeforeUri = flag_bit(DeviceFlag::needs_stop_before_set_uri);
constexpr std::uint64_t kSlowUri = flag_bit(DeviceFlag::loads_new_uri_slowly);
constexpr std::uint64_t kNoDlnaFlags = flag_bit(DeviceFlag::refuses_dlna_flagged_streams);
constexpr std::uint64_t kNamesLinkplay = flag_bit(DeviceFlag::names_linkplay_technology);
constexpr std::uint64_t kUnadvertisedDsd = flag_bit(DeviceFlag::takes_unadvertised_native_dsd);

// Rows are evaluated in order, so a row that requires evidence comes after the rows setting it.
std::span<const ProfileRow> profile_rows() {
  using enum ProfileField;
  using enum ProfileFold;
  using enum ProfileMatch;
  static constexpr ProfileRow kRows[] = {
    // WiiM and LinkPlay renderers pause by Stop with a latched position.
    {name, ascii, contains, "wiim", kStopForPause},
    {manufacturer, ascii, contains, "wiim", kStopForPause},
    {manufacturer, ascii, contains, "linkplay", kStopForPause},
    {model, ascii, contains, "wiim", kStopForPause},
    {model, ascii, contains, "linkplay", kStopForPause},
    // The KEF W2 platform (LS50 Wireless II, LSX II (LT), LS60) has its own volume road.
    {manufacturer, ascii, contains, "kef", kKefMaker},
    {kef_w2_text, ascii, contains, "ls60", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "ls50 wireless ii", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "ls50wii", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "ls50 wireless 2", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "lsx ii", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "lsxii", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "lsx ii lt", kW2, kKefMaker},
    {kef_w2_text, ascii, contains, "lsx iilt", kW2, kKefMaker},
    // Quentra players and the streaming module inside them, as SOOD discovery knows them.
    {manufacturer, ascii, contains, "quentra", kQuentra},
    {manufacturer, ascii, contains, "libre wireless", kQuentra},
    {name, ascii, contains, "quentra", kQuentra},
    {name, ascii, contains, "qdac", kQuentra},
    {name, ascii, contains, "q-bridge", kQuentra},
    {name, ascii, contains, "libresync", kQuentra},
    {name, ascii, contains, "quentra transport", kQuentra},
    {model, ascii, contains, "qdac", kQuentra},
    // Dual-stack OpenHome devices.
    {manufacturer, ascii, contains, "linn", kLinn},
    {model, ascii, contains, "linn", kLinn},
    {model, ascii, contains, "dsm", kLinn},
    {name, ascii, contains, "linn", kLinn},
    {name, ascii, contains, "dsm", kLinn},
    {name, ascii, contains, "selekt", kLinn},
    {name, ascii, contains, "akurate", kLinn},
    {name, ascii, contains, "ds akurate", kLinn},
    {name, ascii, contains, "ds majik", kLinn},
    {manufacturer, ascii, contains, "auralic", kAuralic},
    {manufacturer, ascii, contains, "aries", kAuralic},
    {manufacturer, ascii, contains, "altair", kAuralic},
    {manufacturer, ascii, contains, "femto", kAuralic},
    {model, ascii, contains, "auralic", kAuralic},
    {model, ascii, contains, "aries", kAuralic},
    {model, ascii, contains, "altair", kAuralic},
    {model, ascii, contains, "femto", kAuralic},
    {name, ascii, contains, "auralic", kAuralic},
    {name, ascii, contains, "aries", kAuralic},
    {name, ascii, contains, "altair", kAuralic},
    {name, ascii, contains, "femto", kAuralic},
    {manufacturer, ascii, contains, "volumio", kVolumio},
    {manufacturer, ascii, contains, "moode", kVolumio},
    {model, ascii, contains, "volumio", kVolumio},
    {model, ascii, contains, "moode", kVolumio},
    {name, ascii, contains, "volumio", kVolumio},
    // Sonos players; their UDNs carry "RINCON" in capitals.
    {name, unicode, contains, "sonos", kSonos},
    {name, unicode, contains, "rincon", kSonos},
    {manufacturer, unicode, contains, "sonos", kSonos},
    {id, exact, contains, "RINCON", kSonos},
    // Denon, Marantz and HEOS players.
    {manufacturer, unicode, contains, "denon", kDenonHeos | kProxyHeos},
    {manufacturer, unicode, contains, "marantz", kDenonHeos | kProxyHeos},
    {manufacturer, unicode, contains, "heos", kDenonHeos | kProxyHeos},
    {name, unicode, contains, "heos", kDenonHeos | kProxyHeos},
    {name, unicode, contains, "marantz", kDenonHeos},
    {name, unicode, contains, "denon", kDenonHeos},
    {name, unicode, contains, "cinema", kDenonHeos},
    {model, unicode, contains, "heos", kDenonHeos | kProxyHeos},
    // Renderers that reject protocolInfo carrying DLNA flags.
    {manufacturer, unicode, contains, "quentra", kPlainProtocolInfo | kProxyBridge},
    {manufacturer, unicode, contains, "quen tra", kPlainProtocolInfo | kProxyBridge},
    {manufacturer, unicode, contains, "libre wireless", kPlainProtocolInfo | kProxyBridge},
    {model, unicode, contains, "bridge", kPlainProtocolInfo | kProxyBridge},
    {name, unicode, contains, "qdac", kPlainProtocolInfo | kProxyBridge},
    {name, unicode, contains, "q-bridge", kPlainProtocolInfo | kProxyBridge},
    {model, unicode, contains, "rygel", kPlainProtocolInfo},
    {model, unicode, contains, "gstrenderer", kPlainProtocolInfo},
    {model, unicode, contains, "quentra", kProxyBridge},
    {model, unicode, contains, "qdac", kProxyBridge},
    {name, unicode, contains, "quentra transport", kProxyBridge | kStopBeforeSet},
    {model, unicode, contains, "quentra transport", kStopBeforeSet},
    // The maker's network players break on a Stop sent before SetAVTransportURI.
    {manufacturer, unicode, contains, "quentra", kQuentraMaker},
    {name, unicode, contains, "network", kStopBeforeSet, kQuentraMaker},
    {model, unicode, contains, "network", kStopBeforeSet, kQuentraMaker},
    // LinkPlay modules always get the LPCM WAV rung last.
    {manufacturer, unicode, equals, "linkplay technology inc.", flag_bit(DeviceFlag::is_linkplay_technology)},
    // The maker's players and their module, stopped before a local file's new URI.
    {manufacturer, ascii, contains, "quentra", kStopBeforeUri},
    {manufacturer, ascii, contains, "quen tra", kStopBeforeUri},
    {manufacturer, ascii, contains, "libre wireless", kStopBeforeUri},
    {model, ascii, contains, "quentra", kStopBeforeUri},
    {model, ascii, contains, "q-bridge", kStopBeforeUri},
    {model, ascii, contains, "qdac", kStopBeforeUri},
    {name, ascii, contains, "quentra dac", kStopBeforeUri},
    {name, ascii, contains, "quentra one", kStopBeforeUri},
    {name, ascii, contains, "qdac", kStopBeforeUri},
    {name, ascii, contains, "quentra transport", kStopBeforeUri},
    {name, ascii, contains, "libresync", kStopBeforeUri},
    {name, ascii, contains, "libre sync", kStopBeforeUri},
    {id, ascii, contains, "quentra-transport", kStopBeforeUri},
    // Rygel and GStreamer renderers, by their model.
    {model, ascii, contains, "rygel", flag_bit(DeviceFlag::is_gstreamer_renderer)},
    {model, ascii, contains, "gstrenderer", flag_bit(DeviceFlag::is_gstreamer_renderer)},
    // LinkPlay modules and WiiM players take their AAC files as LPCM WAV.
    {manufacturer, ascii, equals, "linkplay technology inc.", flag_bit(DeviceFlag::wants_linkplay_aac_transcode)},
    {name, ascii, contains, "wiim", flag_bit(DeviceFlag::wants_linkplay_aac_transcode)},
    // Electrocompaniet ECM players start on SetAVTransportURI and fail a Play sent after it.
    {manufacturer, unicode, contains, "electrocompaniet", kElectrocompanietMaker},
    {manufacturer, unicode, contains, "ec living", kElectrocompanietMaker},
    {model, unicode, contains, "ecm", kPlaySoap, kElectrocompanietMaker},
    {name, unicode, contains, "ecm 1", kPlaySoap, kElectrocompanietMaker},
    {name, unicode, contains, "ecm1", kPlaySoap, kElectrocompanietMaker},
    {name, unicode, contains, "ecm 1 mkii", kPlaySoap},
    // Who gets the HTTP stream proxy, and under which reason.
    {name, unicode, contains, "wiim", kProxyWiim},
    {manufacturer, unicode, contains, "wiim", kProxyWiim},
    {manufacturer, unicode, contains, "linkplay", kProxyWiim},
    {model, unicode, contains, "wiim", kProxyWiim},
    {model, unicode, contains, "linkplay", kProxyWiim},
    {name, unicode, contains, "dione", kProxyDione},
    {model, unicode, contains, "dione", kProxyDione},
    {manufacturer, unicode, contains, "weiss", kProxyWeiss},
    {name, unicode, contains, "weiss", kProxyWeiss},
    {model, unicode, contains, "dsp501", kProxyWeiss},
    {model, unicode, contains, "dsp502", kProxyWeiss},
    {model, unicode, contains, "dac501", kProxyWeiss},
    {model, unicode, contains, "dac502", kProxyWeiss},
    {model, unicode, contains, "man301", kProxyWeiss},
    // Our own renderers, which load a new URI slowly.
    {manufacturer, ascii, contains, "corvane", kSlowUri},
    {manufacturer, ascii, contains, "corvane audio", kSlowUri},
    {manufacturer, ascii, contains, "corvane labs", kSlowUri},
    {model, ascii, contains, "corvane", kSlowUri},
    {model, ascii, contains, "bridge", kSlowUri},
    {model, ascii, contains, "cvn", kSlowUri},
    {name, ascii, contains, "corvane bridge", kSlowUri},
    {name, ascii, contains, "corvane streamer", kSlowUri},
    {name, ascii, contains, "corvane node", kSlowUri},
    // LinkPlay modules and Denon Home speakers refuse streams carrying DLNA profile flags.
    {manufacturer, ascii, equals, "linkplay technology inc.", kNamesLinkplay | kNoDlnaFlags},
    {manufacturer, ascii, contains, "denon", kDenonMaker},
    {model, ascii, contains, "denon home", kNoDlnaFlags, kDenonMaker},
    {name, ascii, contains, "denon home", kNoDlnaFlags, kDenonMaker},
    // Volume unavailable over UPnP.
    {name, ascii, contains, "lyngdorf", flag_bit(DeviceFlag::skips_volume_poll)},
    {manufacturer, ascii, contains, "lyngdorf", flag_bit(DeviceFlag::skips_volume_poll)},
    // The ids of the timer-polled families, and of the records SOOD and the BluOS probe found.
    {id, ascii, prefix, "bluesound-", flag_bit(DeviceFlag::timer_polled_by_id)},
    {id, ascii, prefix, "raat-", flag_bit(DeviceFlag::timer_polled_by_id)},
    {id, exact, prefix, "raat-", flag_bit(DeviceFlag::found_by_sood)},
    {id, exact, prefix, "bluesound-", flag_bit(DeviceFlag::found_by_bluos_http)},
    // Roon Ready devices by their strings, and the maker's fixed-volume streamer.
    {manufacturer, ascii, contains, "roon", flag_bit(DeviceFlag::names_roon_ready)},
    {model, ascii, contains, "roon", flag_bit(DeviceFlag::names_roon_ready)},
    {name, ascii, contains, "roon", flag_bit(DeviceFlag::names_roon_ready)},
    {manufacturer, ascii, contains, "eversolo", flag_bit(DeviceFlag::names_roon_ready)},
    {name, ascii, contains, "eversolo", flag_bit(DeviceFlag::names_roon_ready)},
    {name, ascii, contains, "quentra transport", flag_bit(DeviceFlag::fixed_volume_streamer_by_name)},
    {model, ascii, contains, "quentra transport", flag_bit(DeviceFlag::fixed_volume_streamer_by_model)},
    // Native DSD players that do not list a DSD MIME type.
    {name, ascii, contains, "eversolo", kUnadvertisedDsd},
    {name, ascii, contains, "aurender", kUnadvertisedDsd},
    {name, ascii, contains, "sonnet", kUnadvertisedDsd},
    {name, ascii, contains, "lumin", kUnadvertisedDsd},
    {name, ascii, contains, "wyred", kUnadvertisedDsd},
    {name, ascii, contains, "msb", kUnadvertisedDsd},
    {name, ascii, contains, "antipodes", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "eversolo", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "aurender", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "sonnet", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "lumin", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "wyred", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "msb", kUnadvertisedDsd},
    {manufacturer, ascii, contains, "antipodes", kUnadvertisedDsd},
    {model, ascii, contains, "eversolo", kUnadvertisedDsd},
    {model, ascii, contains, "aurender", kUnadvertisedDsd},
    {model, ascii, contains, "sonnet", kUnadvertisedDsd},
    {model, ascii, contains, "lumin", kUnadvertisedDsd},
    {model, ascii, contains, "wyred", kUnadvertisedDsd},
    {model, ascii, contains, "msb", kUnadvertisedDsd},
    {model, ascii, contains, "antipodes", kUnadvertisedDsd},
    {id, ascii, contains, "eversolo", kUnadvertisedDsd},
    {id, ascii, contains, "aurender", kUnadvertisedDsd},
    {id, ascii, contains, "sonnet", kUnadvertisedDsd},
    {id, ascii, contains, "lumin", kUnadvertisedDsd},
    {id, ascii, contains, "wyred", kUnadvertisedDsd},
    {id, ascii, contains, "msb", kUnadvertisedDsd},
    {id, ascii, contains, "antipodes", kUnadvertisedDsd},
  };
  return kRows;
}

// Each device string folded the ways the rows ask for, computed once per match.
struct FoldedStrings {
  std::array<std::string, 4> ascii_lowered;
  std::array<std::string, 4> unicode_lowered;
  std::array<std::string_view, 4> as_given;
  std::string joined_for_kef;

  explicit FoldedStrings(const DeviceStrings& strings)
      : as_given{strings.manufacturer, strings.model, strings.name, strings.id} {
    for (std::size_t index = 0; index < as_given.size(); ++index) {
      ascii_lowered[index] = ascii::lower(as_given[index]);
      unicode_lowered[index] = icu::to_lower(as_given[index]);
    }
    // The model, name and maker joined, so that a W2 token may stand in any of them.
    joined_for_kef = ascii_lowered[1] + " " + ascii_lowered[2] + " " + ascii::lower(ascii::trim(strings.manufacturer));
  }

  std::string_view text(ProfileField field, ProfileFold fold) const {
    if (field == ProfileField::kef_w2_text) return joined_for_kef;
    const auto index = static_cast<std::size_t>(field);
    switch (fold) {
      case ProfileFold::ascii: return ascii_lowered[index];
      case ProfileFold::unicode: return unicode_lowered[index];
      case ProfileFold::exact: return as_given[index];
    }
    return {};
  }
};

bool profile_row_matches(std::string_view text, ProfileMatch match, std::string_view value) {
  switch (match) {
    case ProfileMatch::equals: return text == value;
    case ProfileMatch::contains: return text.find(value) != std::string_view::npos;
    case ProfileMatch::prefix: return text.starts_with(value);
  }
  return false;
}

// The fixture tables are matched by their own rules (first matching row wins), not by rows.
// The name stands in the model number's place, as the play road always passed it.
std::uint64_t stream_rejected_flags(const DeviceStrings& strings) {
  using namespace stream_rejected_devices;
  std::uint64_t bits = 0;
  if (is_stream_rejected_manufacturer(strings.manufacturer, strings.model, strings.name)) {
    bits |= flag_bit(DeviceFlag::rejects_streams);
  }
  if (is_timer_position_lag_device(strings.manufacturer, strings.model, strings.name)) {
    bits |= flag_bit(DeviceFlag::lags_timer_position);
  }
  if (is_transitioning_loader(strings.manufacturer, strings.model, strings.name)) {
    bits |= flag_bit(DeviceFlag::loads_in_transitioning);
  }
  // The boundary watch knows a device by its maker and model, with no model number.
  if (is_stream_rejected_manufacturer(strings.manufacturer, strings.model, "")) {
    bits |= flag_bit(DeviceFlag::rejects_streams_by_model);
  }
  if (is_timer_position_lag_device(strings.manufacturer, strings.model, "")) {
    bits |= flag_bit(DeviceFlag::lags_timer_position_by_model);
  }
  return bits;
}

std::uint8_t stream_rejected_fixture_number(std::string_view manufacturer, std::string_view model,
                                            std::string_view name) {
  const auto fixture = stream_rejected_devices::stream_rejected_fixture_for(manufacturer, model, name);
  if (!fixture) return 0;
  const auto fixtures = stream_rejected_devices::stream_rejected_fixtures();
  for (std::size_t index = 0; index < fixtures.size(); ++index) {
    if (fixtures[index].label == fixture->label) return static_cast<std::uint8_t>(index + 1);
  }
  return 0;
}

std::uint64_t fingerprint_device_strings(const DeviceStrings& strings) {
  std::uint64_t seed = 0;
  for (const auto text : {strings.manufacturer, strings.model, strings.name, strings.id}) {
    seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  // Never zero: zero is the fingerprint of a record that was never matched.
  return seed | 1;
}

}  // namespace

DeviceProfile match_device_profile(const DeviceStrings& strings) {
  const FoldedStrings folded(strings);
  std::uint64_t bits = 0;
  for (const auto& row : profile_rows()) {
    if ((bits & row.requires_bits) != row.requires_bits) continue;
    if (profile_row_matches(folded.text(row.field, row.fold), row.match, row.value)) bits |= row.sets;
  }
  bits |= stream_rejected_flags(strings);
  return {.flags = bits & ~kEvidenceBits,
          .matched_from = fingerprint_device_strings(strings),
          .stream_rejected_fixture = stream_rejected_fixture_number(strings.manufacturer, strings.model, strings.name),
          .stream_rejected_fixture_by_name = stream_rejected_fixture_number("", "", strings.name)};
}

namespace {

std::optional<stream_rejected_devices::StreamRejectedFixture> fixture_numbered(std::uint8_t number) {
  const auto fixtures = stream_rejected_devices::stream_rejected_fixtures();
  if (number == 0 || number > fixtures.size()) return std::nullopt;
  return fixtures[number - 1U];
}

}  // namespace

std::optional<stream_rejected_devices::StreamRejectedFixture> stream_rejected_fixture_of(const DeviceProfile& profile) {
  return fixture_numbered(profile.stream_rejected_fixture);
}

std::optional<stream_rejected_devices::StreamRejectedFixture> stream_rejected_fixture_by_name_of(
    const DeviceProfile& profile) {
  return fixture_numbered(profile.stream_rejected_fixture_by_name);
}

bool is_matched_from(const DeviceProfile& profile, const DeviceStrings& strings) {
  return profile.matched_from != 0 && profile.matched_from == fingerprint_device_strings(strings);
}

}  // namespace corvane::device_profile
