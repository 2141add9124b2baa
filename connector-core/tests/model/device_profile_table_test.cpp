#include "model/device_profile_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "playback/boundary_machine.hpp"
#include "discovery/discovery_rules.hpp"
#include "registry/raat_code_signing.hpp"
#include "playback/stream_urls.hpp"
#include "playback/transport.hpp"
#include "common/ascii.hpp"
#include "upnp/dual_stack_openhome.hpp"
#include "model/renderer_profile.hpp"
#include "discovery/renderer_quirks.hpp"

namespace corvane::device_profile {
namespace {

using enum DeviceFlag;

constexpr std::pair<DeviceFlag, std::string_view> kFlagNames[] = {
    {uses_stop_for_pause, "uses_stop_for_pause"},
    {is_kef_w2_platform, "is_kef_w2_platform"},
    {is_sonos, "is_sonos"},
    {is_denon_heos, "is_denon_heos"},
    {wants_plain_protocol_info, "wants_plain_protocol_info"},
    {is_linkplay_technology, "is_linkplay_technology"},
    {breaks_on_play_soap, "breaks_on_play_soap"},
    {breaks_on_stop_before_set, "breaks_on_stop_before_set"},
    {is_quentra, "is_quentra"},
    {is_linn, "is_linn"},
    {is_auralic, "is_auralic"},
    {is_volumio, "is_volumio"},
    {rejects_streams, "rejects_streams"},
    {lags_timer_position, "lags_timer_position"},
    {loads_in_transitioning, "loads_in_transitioning"},
    {wants_linkplay_aac_transcode, "wants_linkplay_aac_transcode"},
};

std::string flag_names(std::uint64_t flags) {
  std::string names;
  for (const auto& [flag, flag_name] : kFlagNames) {
    if ((flags & static_cast<std::uint64_t>(flag)) == 0) continue;
    if (!names.empty()) names += ' ';
    names += flag_name;
  }
  return names.empty() ? "(none)" : names;
}

std::uint64_t named_flags() {
  std::uint64_t all = 0;
  for (const auto& [flag, flag_name] : kFlagNames) all |= static_cast<std::uint64_t>(flag);
  return all;
}

struct Answers {
  std::uint64_t flags = 0;
  // The flags some predicate answered for (the others are read from the profile only).
  std::uint64_t asked = 0;
  std::string_view proxy_reason;
};

renderer::Renderer record_of(const DeviceStrings& strings) {
  renderer::Renderer record;
  record.manufacturer = std::string(strings.manufacturer);
  record.model = std::string(strings.model);
  record.name = std::string(strings.name);
  record.id = std::string(strings.id);
  renderer::match_device_profile(record);
  return record;
}

// What the vendor predicates the playback, transport and discovery code call answer.
Answers answers_of_the_predicates(const DeviceStrings& s) {
  namespace dual = discovery_logic::dual_stack_openhome;
  const renderer::Renderer record = record_of(s);
  const std::pair<bool, DeviceFlag> answers[] = {
      {stop_for_pause::renderer_uses_stop_for_pause(s.name, s.manufacturer, s.model), uses_stop_for_pause},
      {kef_w2_volume::is_w2_platform(s.manufacturer, s.model, s.name), is_kef_w2_platform},
      {playback_strategy::is_sonos_renderer(record), is_sonos},
      {playback_strategy::is_denon_heos_renderer(record), is_denon_heos},
      {playback_strategy::wants_plain_protocol_info(record), wants_plain_protocol_info},
      {playback_strategy::is_linkplay_technology_renderer(record), is_linkplay_technology},
      {discovery_logic::renderer_is_quentra(s.name, s.model, s.manufacturer), is_quentra},
      {dual::is_linn_renderer(s.manufacturer, s.model, s.name), is_linn},
      {dual::is_auralic_renderer(s.manufacturer, s.model, s.name), is_auralic},
      {dual::is_volumio_renderer(s.manufacturer, s.model, s.name), is_volumio},
      {boundary_machine::is_stream_rejected_manufacturer(s.manufacturer, s.model, s.name), rejects_streams},
      {boundary_machine::device_triple_matches_fixture(s.manufacturer, s.model, s.name, "Matrix", "TT-1", "TT-1"),
       lags_timer_position},
      {stream_rejected_devices::is_transitioning_loader(s.manufacturer, s.model, s.name), loads_in_transitioning},
      {ascii::lower(s.manufacturer) == "linkplay technology inc." || ascii::lower(s.name).find("wiim") != std::string::npos,
       wants_linkplay_aac_transcode},
  };
  Answers result;
  for (const auto& [answer, flag] : answers) {
    result.asked |= static_cast<std::uint64_t>(flag);
    if (answer) result.flags |= static_cast<std::uint64_t>(flag);
  }
  result.proxy_reason = transport::renderer_needs_http_proxy(record.profile).reason;
  return result;
}

struct Case {
  DeviceStrings strings;
  std::vector<DeviceFlag> flags;
  std::string_view proxy_reason;
};

// Every vendor literal the predicates match, in the field (and the lower-casing) each looks at,
// with near misses beside them.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {{"", "", "", ""}, {}, "universal"},
      {{"Acme", "X1", "Living room", "uuid:1"}, {}, "universal"},
      // WiiM and LinkPlay
      {{"", "", "WiiM Pro", ""}, {uses_stop_for_pause, wants_linkplay_aac_transcode}, "wiim"},
      {{"Linkplay Technology", "", "Kitchen", ""}, {uses_stop_for_pause}, "wiim"},
      {{"", "WiiM Mini", "Kitchen", ""}, {uses_stop_for_pause}, "wiim"},
      {{"Acme", "A1", "LinkPlay speaker", ""}, {}, "universal"},
      {{"LinkPlay Technology Inc.", "", "Den", ""},
       {uses_stop_for_pause, is_linkplay_technology, rejects_streams, wants_linkplay_aac_transcode},
       "wiim"},
      {{"LinkPlay Technology Inc. ", "", "Den", ""}, {uses_stop_for_pause}, "wiim"},
      // The Kelvin sign lower-cases to "k" only under full Unicode lower-casing.
      {{"lin\u212Aplay technology inc.", "", "Den", ""}, {is_linkplay_technology}, "wiim"},
      // KEF W2
      {{"KEF", "LS50 Wireless II", "Living Room", ""}, {is_kef_w2_platform}, "universal"},
      {{"  kef  ", "LSX II LT", "Desk", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "", "My LS60", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "LS50WII", "", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "LS50 Wireless 2", "", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "LSXII", "", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "lsx iilt", "", ""}, {is_kef_w2_platform}, "universal"},
      {{"KEF", "LS50", "Wireless II", ""}, {is_kef_w2_platform}, "universal"},  // the token spans model and name
      {{"KEF", "LS50 Wireless", "Den", ""}, {}, "universal"},
      {{"Acme", "LS60", "LS60 copy", ""}, {}, "universal"},
      // Sonos
      {{"Sonos, Inc.", "", "Living", ""}, {is_sonos}, "sonos"},
      {{"", "", "SONOS One", ""}, {is_sonos}, "sonos"},
      {{"", "", "RINCON_1", ""}, {is_sonos}, "sonos"},
      {{"", "", "Living", "uuid:RINCON_000E58"}, {is_sonos}, "sonos"},
      {{"", "", "Living", "uuid:rincon_1"}, {}, "universal"},  // the id is matched as given
      {{"", "Sonos", "Living", ""}, {}, "universal"},
      // Denon, Marantz, HEOS
      {{"Denon", "", "Den", ""}, {is_denon_heos}, "heos"},
      {{"MARANTZ", "", "Den", ""}, {is_denon_heos}, "heos"},
      {{"HEOS", "", "Den", ""}, {is_denon_heos}, "heos"},
      {{"", "", "HEOS 1", ""}, {is_denon_heos}, "heos"},
      {{"", "HEOS Amp", "Den", ""}, {is_denon_heos}, "heos"},
      {{"", "", "Marantz in the hall", ""}, {is_denon_heos}, "universal"},
      {{"", "", "Denon bar", ""}, {is_denon_heos}, "universal"},
      {{"", "", "Home Cinema", ""}, {is_denon_heos}, "universal"},
      {{"", "Denon", "Den", ""}, {}, "universal"},
      // Quentra and the Libre Wireless module
      {{"QuEnTrA Audio", "", "Living room", ""}, {is_quentra, wants_plain_protocol_info}, "quentra_bridge"},
      {{"Libre Wireless", "", "Den", ""}, {is_quentra, wants_plain_protocol_info}, "quentra_bridge"},
      {{"Quen Tra", "", "Den", ""}, {wants_plain_protocol_info}, "quentra_bridge"},
      {{"", "", "My QDAC", ""}, {is_quentra, wants_plain_protocol_info}, "quentra_bridge"},
      {{"", "", "Q-Bridge", ""}, {is_quentra, wants_plain_protocol_info}, "quentra_bridge"},
      {{"", "", "LibreSync", ""}, {is_quentra}, "universal"},
      {{"", "", "Quentra One", ""}, {is_quentra}, "universal"},
      {{"", "QDAC", "Den", ""}, {is_quentra}, "quentra_bridge"},
      {{"", "Quentra", "Den", ""}, {}, "quentra_bridge"},
      {{"", "Roon Bridge", "Den", ""}, {wants_plain_protocol_info}, "quentra_bridge"},
      {{"Quentra", "Network Bridge", "Study", ""},
       {is_quentra, wants_plain_protocol_info, breaks_on_stop_before_set},
       "quentra_bridge"},
      {{"Quentra", "Amp", "Network room", ""},
       {is_quentra, wants_plain_protocol_info, breaks_on_stop_before_set},
       "quentra_bridge"},
      {{"Quentra", "Amp", "Study", ""}, {is_quentra, wants_plain_protocol_info}, "quentra_bridge"},
      {{"Acme", "Network Amp", "Study", ""}, {}, "universal"},
      {{"Anyone", "Quentra Transport 2", "Den", ""}, {breaks_on_stop_before_set}, "quentra_bridge"},
      {{"Anyone", "", "Quentra Transport", ""}, {is_quentra, breaks_on_stop_before_set}, "quentra_bridge"},
      // Rygel and GStreamer renderers
      {{"", "Rygel", "Den", ""}, {wants_plain_protocol_info}, "universal"},
      {{"", "GstRenderer 0.6", "Den", ""}, {wants_plain_protocol_info}, "universal"},
      // Electrocompaniet
      {{"ELECTROCOMPANIET", "ECM 1 MKII", "Living room", ""}, {breaks_on_play_soap}, "universal"},
      {{"Electrocompaniet", "Tana", "Hall", ""}, {}, "universal"},
      {{"EC Living", "Tana SL-1", "Kitchen", ""}, {}, "universal"},
      {{"EC Living", "Tana", "ECM1 hall", ""}, {breaks_on_play_soap}, "universal"},
      {{"EC Living", "Tana", "ECM 1", ""}, {breaks_on_play_soap}, "universal"},
      {{"Other", "X", "My ECM 1 MkII", ""}, {breaks_on_play_soap}, "universal"},
      {{"Other", "ECM 1", "Hall", ""}, {}, "universal"},
      // Dual-stack OpenHome makers
      {{"Linn Products Ltd", "", "Den", ""}, {is_linn}, "universal"},
      {{"", "Linn DS", "Den", ""}, {is_linn}, "universal"},
      {{"", "DSM", "Den", ""}, {is_linn}, "universal"},
      {{"", "", "Living DSM", ""}, {is_linn}, "universal"},
      {{"", "", "LINN", ""}, {is_linn}, "universal"},
      {{"", "", "Selekt DSM", ""}, {is_linn}, "universal"},
      {{"", "", "Akurate", ""}, {is_linn}, "universal"},
      {{"", "", "DS Majik", ""}, {is_linn}, "universal"},
      {{"", "Selekt", "Den", ""}, {}, "universal"},
      {{"AURALiC", "", "Den", ""}, {is_auralic}, "universal"},
      {{"", "ARIES G2", "Den", ""}, {is_auralic}, "universal"},
      {{"", "", "Altair G1", ""}, {is_auralic}, "universal"},
      {{"Femto", "", "Den", ""}, {is_auralic}, "universal"},
      {{"Volumio", "", "Den", ""}, {is_volumio}, "universal"},
      {{"moOde audio", "", "Den", ""}, {is_volumio}, "universal"},
      {{"", "Volumio Primo", "Den", ""}, {is_volumio}, "universal"},
      {{"", "moode", "Den", ""}, {is_volumio}, "universal"},
      {{"", "", "Volumio", ""}, {is_volumio}, "universal"},
      {{"", "", "moOde", ""}, {}, "universal"},
      // Proxy reasons of their own
      {{"", "", "Dione", ""}, {}, "dione"},
      {{"", "DIONE", "Den", ""}, {}, "dione"},
      {{"Weiss Engineering", "", "Den", ""}, {}, "weiss"},
      {{"", "", "WEISS", ""}, {}, "weiss"},
      {{"", "DSP501", "Den", ""}, {}, "weiss"},
      {{"", "dsp502", "Den", ""}, {}, "weiss"},
      {{"", "DAC501", "Den", ""}, {}, "weiss"},
      {{"", "DAC502", "Den", ""}, {}, "weiss"},
      {{"", "MAN301", "Den", ""}, {}, "weiss"},
      // Devices known to reject streams, by maker or by fixture (the first fixture matched wins,
      // and a LinkPlay fixture says nothing of a maker that is not LinkPlay), to lag, or to load slowly.
      {{"Acme", "", "WiiM Pro Plus-4F2A", ""}, {uses_stop_for_pause, wants_linkplay_aac_transcode}, "wiim"},
      {{"Denon", "Denon Home 150", "Den", ""}, {is_denon_heos, rejects_streams}, "heos"},
      {{"Denon", "Denon Home 250", "Den", ""}, {is_denon_heos, rejects_streams}, "heos"},
      {{"Acme", "Denon Home 250", "Den", ""}, {}, "universal"},
      {{"Bang & Olufsen", "", "playmaker", ""}, {rejects_streams}, "universal"},
      {{"Matrix", "TT-1", "Den", ""}, {lags_timer_position}, "universal"},
      {{"", "", "ARIES G1", ""}, {is_auralic, loads_in_transitioning}, "universal"},
      {{"Signalyst", "SignalystHQPlayer6", "Den", ""}, {loads_in_transitioning}, "universal"},
      // The first reason in order wins.
      {{"Sonos", "", "WiiM", ""}, {uses_stop_for_pause, is_sonos, wants_linkplay_aac_transcode}, "wiim"},
      {{"Denon", "", "Sonos", ""}, {is_sonos, is_denon_heos}, "sonos"},
  };
  return table;
}

std::uint64_t flags_of(const std::vector<DeviceFlag>& flags) {
  std::uint64_t bits = 0;
  for (const auto flag : flags) bits |= static_cast<std::uint64_t>(flag);
  return bits;
}

std::string describe(const DeviceStrings& s) {
  return std::string(s.manufacturer) + " / " + std::string(s.model) + " / " + std::string(s.name) + " / " +
         std::string(s.id);
}

TEST(DeviceProfileTable, the_vendor_predicates_answer_every_known_device_as_before) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(describe(c.strings));
    const auto answers = answers_of_the_predicates(c.strings);
    EXPECT_EQ(flag_names(answers.flags), flag_names(flags_of(c.flags) & answers.asked));
    EXPECT_EQ(answers.proxy_reason, c.proxy_reason);
  }
}

TEST(DeviceProfileTable, a_matched_profile_sets_exactly_the_flags_of_the_known_devices) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(describe(c.strings));
    const auto profile = match_device_profile(c.strings);
    EXPECT_EQ(flag_names(profile.flags & named_flags()), flag_names(flags_of(c.flags)));
    EXPECT_NE(profile.matched_from, 0u);
  }
}

// The Sonos rows above are also the renderers a local file treats as limited (is_sonos). These
// flags have no string predicate left to compare with: each is pinned by its own rows here.
TEST(DeviceProfileTable, the_flags_only_the_play_roads_read_are_told_by_their_field) {
  struct FlagCase {
    DeviceStrings strings;
    DeviceFlag flag;
    bool set;
  };
  const FlagCase flag_cases[] = {
      {{"", "", "LibreSync Speaker", ""}, needs_stop_before_set_uri, true},
      {{"QUENTRA", "", "", ""}, needs_stop_before_set_uri, true},
      {{"Libre Wireless Technologies", "", "", ""}, needs_stop_before_set_uri, true},
      {{"", "Q-Bridge 2", "Den", ""}, needs_stop_before_set_uri, true},
      {{"", "", "Den", "uuid:Quentra-Transport-1"}, needs_stop_before_set_uri, true},
      {{"", "", "", "libresync"}, needs_stop_before_set_uri, false},  // a name token, not an id token
      {{"", "", "Quentra", ""}, needs_stop_before_set_uri, false},    // the name tokens are whole product names
      {{"Acme", "M9", "Kitchen", "uuid:1"}, needs_stop_before_set_uri, false},
      {{"", "Rygel", "Den", ""}, is_gstreamer_renderer, true},
      {{"", "GstRenderer 0.6", "Den", ""}, is_gstreamer_renderer, true},
      {{"", "", "Rygel", ""}, is_gstreamer_renderer, false},  // the model, not the name
      {{"Rygel", "", "Den", ""}, is_gstreamer_renderer, false},
      {{"Acme", "Box", "Den", ""}, is_gstreamer_renderer, false},
  };
  for (const auto& c : flag_cases) {
    SCOPED_TRACE(describe(c.strings));
    EXPECT_EQ(match_device_profile(c.strings).has(c.flag), c.set);
  }
}

// The string rules the play, transport, group and report code applied at each use before it
// read the record's profile, kept here as they were written (ASCII lower-casing throughout,
// the ids as given where the code did not fold them).
bool has_token(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

bool old_loads_new_uri_slowly(const DeviceStrings& s) {
  const auto maker = ascii::lower(s.manufacturer);
  const auto model = ascii::lower(s.model);
  const auto name = ascii::lower(s.name);
  for (const auto token : {"corvane", "corvane audio", "corvane labs"}) {
    if (has_token(maker, token)) return true;
  }
  if (has_token(model, "corvane") || has_token(model, "bridge") || has_token(model, "cvn")) return true;
  for (const auto line : {"corvane bridge", "corvane streamer", "corvane node"}) {
    if (has_token(name, line)) return true;
  }
  return false;
}

bool old_group_sonos(const DeviceStrings& s) {
  const auto name = ascii::lower(s.name);
  return has_token(name, "sonos") || has_token(name, "rincon") || has_token(ascii::lower(s.manufacturer), "sonos") ||
         has_token(s.id, "RINCON");
}

bool old_group_rygel_model(const DeviceStrings& s) {
  const auto model = ascii::lower(s.model);
  return has_token(model, "rygel") || has_token(model, "gstrenderer");
}

bool old_linkplay_maker(const DeviceStrings& s) { return ascii::lower(s.manufacturer) == "linkplay technology inc."; }

bool old_refuses_dlna_flags(const DeviceStrings& s) {
  const auto maker = ascii::lower(s.manufacturer);
  if (maker == "linkplay technology inc.") return true;
  return has_token(maker, "denon") &&
         (has_token(ascii::lower(s.model), "denon home") || has_token(ascii::lower(s.name), "denon home"));
}

bool old_skips_volume_poll(const DeviceStrings& s) {
  return has_token(ascii::lower(s.name), "lyngdorf") || has_token(ascii::lower(s.manufacturer), "lyngdorf");
}

bool old_timer_polled_id(const DeviceStrings& s) {
  const auto id = ascii::lower(s.id);
  return id.starts_with("bluesound-") || id.starts_with("raat-");
}

bool old_found_by_sood(const DeviceStrings& s) { return s.id.starts_with("raat-"); }
bool old_found_by_bluos_http(const DeviceStrings& s) { return s.id.starts_with("bluesound-"); }

bool old_unadvertised_native_dsd(const DeviceStrings& s) {
  const auto identity = ascii::lower(std::string(s.name) + " " + std::string(s.manufacturer) + " " + std::string(s.model));
  for (const std::string_view token : {"auralic", "aries", "altair", "femto"}) {
    if (has_token(identity, token)) return true;
  }
  const auto with_id = identity + " " + ascii::lower(s.id);
  for (const std::string_view token : {"eversolo", "aurender", "sonnet", "lumin", "wyred", "msb", "antipodes"}) {
    if (has_token(with_id, token)) return true;
  }
  return false;
}

bool old_boundary_lag(const DeviceStrings& s) {
  return boundary_machine::is_timer_position_lag_device(s.manufacturer, s.model, "");
}
bool old_boundary_rejects(const DeviceStrings& s) {
  return boundary_machine::is_stream_rejected_manufacturer(s.manufacturer, s.model, "");
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> tokens) {
  for (const auto token : tokens) {
    if (has_token(text, token)) return true;
  }
  return false;
}

// The W2 token may stand in the model, the name or the trimmed maker.
bool old_kef_w2(const DeviceStrings& s) {
  const auto maker = ascii::lower(ascii::trim(s.manufacturer));
  if (!has_token(maker, "kef")) return false;
  const auto joined = ascii::lower(s.model) + " " + ascii::lower(s.name) + " " + maker;
  return contains_any(joined, {"ls60", "ls50 wireless ii", "ls50wii", "ls50 wireless 2", "lsx ii", "lsxii",
                               "lsx ii lt", "lsx iilt"});
}

bool old_linn(const DeviceStrings& s) {
  const auto name = ascii::lower(s.name);
  return has_token(ascii::lower(s.manufacturer), "linn") || contains_any(ascii::lower(s.model), {"linn", "dsm"}) ||
         contains_any(name, {"linn", "dsm", "selekt", "akurate", "ds akurate", "ds majik"});
}

bool old_auralic(const DeviceStrings& s) {
  for (const auto text : {s.manufacturer, s.model, s.name}) {
    if (contains_any(ascii::lower(text), {"auralic", "aries", "altair", "femto"})) return true;
  }
  return false;
}

bool old_volumio(const DeviceStrings& s) {
  return contains_any(ascii::lower(s.manufacturer), {"volumio", "moode"}) ||
         contains_any(ascii::lower(s.model), {"volumio", "moode"}) || has_token(ascii::lower(s.name), "volumio");
}

bool old_quentra(const DeviceStrings& s) {
  return contains_any(ascii::lower(s.manufacturer), {"quentra", "libre wireless"}) ||
         contains_any(ascii::lower(s.name), {"quentra", "qdac", "q-bridge", "libresync", "quentra transport"}) ||
         has_token(ascii::lower(s.model), "qdac");
}

// Where a device is first learned (its description read, its SOOD answer heard): Roon Ready by
// its strings, and the maker's fixed-volume streamer by its name (and for SOOD, its model).
bool old_roon_ready_by_strings(const DeviceStrings& s) {
  if (old_quentra(s)) return true;
  const auto maker = ascii::lower(s.manufacturer);
  const auto name = ascii::lower(s.name);
  return has_token(maker, "roon") || has_token(ascii::lower(s.model), "roon") || has_token(name, "roon") ||
         has_token(maker, "eversolo") || has_token(name, "eversolo");
}

bool old_fixed_volume_streamer_name(const DeviceStrings& s) {
  return has_token(ascii::lower(s.name), "quentra transport");
}

bool old_sood_fixed_volume_streamer(const DeviceStrings& s) {
  return old_fixed_volume_streamer_name(s) || has_token(ascii::lower(s.model), "quentra transport");
}

TEST(DeviceProfileTable, each_quirk_read_from_the_profile_answers_as_its_sites_string_rule_did) {
  struct Quirk {
    std::string_view site;
    bool (*old_rule)(const DeviceStrings&);
    std::function<bool(const DeviceProfile&)> from_profile;
  };
  const auto flag = [](DeviceFlag wanted) { return [wanted](const DeviceProfile& p) { return p.has(wanted); }; };
  const Quirk quirks[] = {
      {"group: slow URI load", old_loads_new_uri_slowly, flag(loads_new_uri_slowly)},
      {"group: Sonos", old_group_sonos, flag(is_sonos)},
      {"group: Rygel model", old_group_rygel_model, flag(is_gstreamer_renderer)},
      {"LPCM beacon: LinkPlay maker", old_linkplay_maker, flag(names_linkplay_technology)},
      {"protocolInfo: no DLNA flags", old_refuses_dlna_flags, flag(refuses_dlna_flagged_streams)},
      {"volume poll skipped", old_skips_volume_poll, flag(skips_volume_poll)},
      {"transport poll skipped by id", old_timer_polled_id, flag(timer_polled_by_id)},
      {"field report: sood", old_found_by_sood, flag(found_by_sood)},
      {"field report: bluesound_http", old_found_by_bluos_http, flag(found_by_bluos_http)},
      {"DSD ladder: native unadvertised",
       old_unadvertised_native_dsd,
       [](const DeviceProfile& p) { return p.has(is_auralic) || p.has(takes_unadvertised_native_dsd); }},
      {"boundary family: timer lag", old_boundary_lag, flag(lags_timer_position_by_model)},
      {"boundary family: stream rejected", old_boundary_rejects, flag(rejects_streams_by_model)},
      {"volume road and route: KEF W2", old_kef_w2, flag(is_kef_w2_platform)},
      {"faces and OpenHome playlist: Linn", old_linn, flag(is_linn)},
      {"faces: AURALiC", old_auralic, flag(is_auralic)},
      {"faces: Volumio", old_volumio, flag(is_volumio)},
      {"keepalive rescue and unseen grace: Quentra", old_quentra, flag(is_quentra)},
      {"description and SOOD: Roon Ready",
       old_roon_ready_by_strings,
       [](const DeviceProfile& p) { return p.has(is_quentra) || p.has(names_roon_ready); }},
      {"description: fixed-volume streamer", old_fixed_volume_streamer_name, flag(fixed_volume_streamer_by_name)},
      {"SOOD: fixed-volume streamer",
       old_sood_fixed_volume_streamer,
       [](const DeviceProfile& p) { return p.has(fixed_volume_streamer_by_name) || p.has(fixed_volume_streamer_by_model); }},
  };
  // Real-looking devices, and the edges of the old rules: case, a token in another field than
  // the rule's, a near miss, an id prefix in other case or further in, and a non-ASCII letter
  // that only full Unicode lower-casing folds (the Kelvin sign, the dotted capital I).
  const DeviceStrings devices[] = {
      {"", "", "", ""},
      {"Sonos, Inc.", "Sonos One", "Living Room", "uuid:RINCON_48A6B8000001400"},
      {"Acme", "", "SONOS Move", ""},
      {"", "", "rincon_1 kitchen", "uuid:rincon_1"},
      {"", "", "R\u0130NCON", ""},
      {"Corvane Labs", "CVN-2", "Den", ""},
      {"Acme", "Roon Bridge", "Den", ""},
      {"", "", "CORVANE STREAMER 2", ""},
      {"", "", "Corvane", ""},
      {"", "Corvane Node", "", ""},
      {"GNOME", "Rygel", "Den", ""},
      {"", "GstRenderer 0.6", "", ""},
      {"", "", "Rygel", "uuid:rygel-1"},
      {"LinkPlay Technology Inc.", "WiiM Pro", "Den", ""},
      {"LINKPLAY TECHNOLOGY INC.", "", "", ""},
      {"Linkplay Technology Inc. (OEM)", "", "Den", ""},
      {"lin\u212Aplay technology inc.", "", "Den", ""},
      {"Denon", "Denon Home 150", "Den", ""},
      {"DENON", "", "Denon Home 250 kitchen", ""},
      {"Acme", "Denon Home 150", "", ""},
      {"Denon", "AVR-X3700H", "Living", ""},
      {"Lyngdorf Audio", "TDAI-3400", "Den", ""},
      {"", "", "LYNGDORF MP-60", ""},
      {"Acme", "Lyngdorf", "Den", "lyngdorf-1"},
      {"Bluesound", "NODE", "Node", "bluesound-192.168.1.20"},
      {"", "", "Node", "BlueSound-Node-1234"},
      {"", "", "Roon Ready", "raat-10.0.0.4"},
      {"", "", "Roon Ready", "RAAT-10.0.0.4"},
      {"", "", "Den", "uuid:raat-1"},
      {"Eversolo", "DMP-A6", "Den", ""},
      {"", "", "Aurender N20", ""},
      {"", "", "Living Room", "uuid:lumin-t2"},
      {"", "AURALiC ARIES G2", "Living", ""},
      {"MSB Technology", "Discrete", "", ""},
      {"", "", "Femto\u212A", ""},
      {"Matrix", "TT-1", "Den", ""},
      {"Matrix", "", "TT-1", ""},
      {"Bang & Olufsen", "", "playmaker", ""},
      {"KEF", "LS50 Wireless II", "Living Room", "uuid:kef-1"},
      {"Linkplay Technology Inc.", "WiiM Ultra", "WiiM Ultra-D05E", ""},
      {"", "", "wiim ultra-91c3", ""},
      {"Acme", "WiiM Ultra", "Den", ""},
      {"", "", "BeoPlay A9 kitchen", ""},
      {"  KEF  ", "LSX II LT", "Desk", ""},
      {"KEF", "LS50", "Wireless II", ""},
      {"KEF", "LS50 Wireless", "Den", ""},
      {"Acme", "LS60", "LS60 copy", ""},
      {"", "", "LS50 Wireless II kef", ""},
      {"Linn Products Ltd", "Klimax DSM", "Den", ""},
      {"", "", "Selekt", ""},
      {"", "Selekt", "Den", ""},
      {"", "", "Aries G2.1", ""},
      {"moOde audio", "", "Den", ""},
      {"", "moode", "Den", ""},
      {"", "", "moOde player", ""},
      {"Quentra Audio", "Q5", "Living Room", ""},
      {"", "", "Quentra Transport", ""},
      {"Libre Wireless Technologies", "", "", ""},
      {"", "QDAC", "Den", ""},
      {"", "Quentra", "Den", ""},
      {"", "Quentra Transport", "Den", ""},
      {"", "", "QUENTRA TRANSPORT 2", ""},
      {"ROON LABS", "", "", ""},
      {"", "", "Den", "uuid:roon-1"},
      {"", "", "Den EverSolo", ""},
      {"", "Eversolo DMP-A8", "Den", ""},
  };
  for (const auto& device : devices) {
    SCOPED_TRACE(describe(device));
    const auto profile = match_device_profile(device);
    for (const auto& quirk : quirks) EXPECT_EQ(quirk.from_profile(profile), quirk.old_rule(device)) << quirk.site;
    // The beacons' fixture label, looked up from the maker, model and name.
    const auto old_fixture = boundary_machine::stream_rejected_fixture_for(device.manufacturer, device.model, device.name);
    const auto fixture = stream_rejected_fixture_of(profile);
    EXPECT_EQ(fixture ? fixture->label : "", old_fixture ? old_fixture->label : "") << "beacon fixture";
    // The resume-seek beacon's fixture, looked up from the name alone.
    const auto old_by_name = boundary_machine::stream_rejected_fixture_for("", "", device.name);
    const auto by_name = stream_rejected_fixture_by_name_of(profile);
    EXPECT_EQ(by_name ? by_name->label : "", old_by_name ? old_by_name->label : "") << "resume-seek fixture";
  }
}

TEST(DeviceProfileTable, a_record_edited_after_matching_is_not_answered_from_its_old_profile) {
  renderer::Renderer record = record_of({"Sonos", "", "Living", ""});
  renderer::match_device_profile(record);
  EXPECT_TRUE(renderer::device_profile_of(record).has(is_sonos));
  record.manufacturer = "Denon";
  EXPECT_FALSE(renderer::device_profile_of(record).has(is_sonos));
  EXPECT_TRUE(renderer::device_profile_of(record).has(is_denon_heos));
  // A record built by hand and never matched answers from its strings too.
  renderer::Renderer by_hand;
  by_hand.name = "WiiM Pro";
  EXPECT_TRUE(renderer::device_profile_of(by_hand).has(uses_stop_for_pause));
}

TEST(DeviceProfileTable, records_built_by_discovery_carry_the_profile_of_their_strings) {
  raat_code_signing::CodeSigningRecords signing;
  auto sood = discovery_logic::build_sood_renderer(signing, "raat-1", "10.0.0.9", "raat-1", "", "", std::nullopt,
                                                   std::nullopt, false, true, {});
  EXPECT_TRUE(is_matched_from(sood.profile, renderer::device_strings_of(sood)));
  renderer::Renderer described;
  described.name = "Sonos Move";
  described.model = "S17";
  described.manufacturer = "Sonos, Inc.";
  // The SSDP description names the SOOD record's device: its profile follows the new strings.
  discovery_logic::upgrade_sood_with_ssdp(sood, described);
  EXPECT_TRUE(is_matched_from(sood.profile, renderer::device_strings_of(sood)));
  EXPECT_TRUE(sood.profile.has(is_sonos));
}

}  // namespace
}  // namespace corvane::device_profile
