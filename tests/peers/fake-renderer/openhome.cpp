#include "openhome.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::fake_renderer {
namespace {

constexpr std::string_view kProduct = "urn:av-openhome-org:service:Product:1";
constexpr std::string_view kPlaylist = "urn:av-openhome-org:service:Playlist:1";
constexpr std::string_view kInfo = "urn:av-openhome-org:service:Info:1";
constexpr std::string_view kTime = "urn:av-openhome-org:service:Time:1";
constexpr std::uint32_t kTracksMax = 1000;
constexpr std::string_view kProtocolInfo = "http-get:*:audio/flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*";

struct ServiceName {
  std::string_view name;
  std::string_view type;
};
constexpr ServiceName kServices[] = {{"Product", kProduct}, {"Playlist", kPlaylist}, {"Info", kInfo}, {"Time", kTime}};

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

using Values = std::vector<std::pair<std::string, std::string>>;

HttpAnswer answer(std::string_view service_type, std::string_view action, const Values& out_args = {}) {
  std::string args;
  for (const auto& [name, value] : out_args) args += fmt::format("<{0}>{1}</{0}>", name, escape(value));
  return {200, "text/xml; charset=\"utf-8\"",
          fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>)"
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
                      R"(<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response></s:Body></s:Envelope>)",
                      action, service_type, args)};
}

HttpAnswer fault(int code, std::string_view description) {
  return {500, "text/xml; charset=\"utf-8\"",
          fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>)"
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>)"
                      R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
                      R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>)"
                      R"(<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                      code, description)};
}

HttpAnswer invalid_args() { return fault(402, "Invalid Args"); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> u32_arg(const std::map<std::string, std::string>& args, const char* name) {
  const auto found = args.find(name);
  return found == args.end() ? std::nullopt : parse_u32(found->second);
}

std::string base64(const std::vector<unsigned char>& bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string argument_list(const std::vector<std::string>& arguments) {
  std::string list;
  for (const auto& argument : arguments) {
    const bool out = argument.starts_with('>');
    const auto name = out ? argument.substr(1) : argument;
    list += fmt::format("<argument><name>{0}</name><direction>{1}</direction>"
                        "<relatedStateVariable>A_ARG_TYPE_{0}</relatedStateVariable></argument>",
                        name, out ? "out" : "in");
  }
  return list;
}

std::string openhome_scpd_document(const std::vector<std::pair<std::string, std::vector<std::string>>>& actions) {
  std::string list;
  for (const auto& [name, arguments] : actions) {
    list += fmt::format("<action><name>{}</name><argumentList>{}</argumentList></action>", name,
                        argument_list(arguments));
  }
  return R"(<?xml version="1.0" encoding="utf-8"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">)"
         R"(<specVersion><major>1</major><minor>0</minor></specVersion><actionList>)" +
         list + "</actionList><serviceStateTable/></scpd>";
}

// "/Playlist/control" -> "Playlist" when the path is "/<name>/<leaf>".
std::optional<std::string_view> service_in_path(std::string_view path, std::string_view leaf) {
  if (!path.starts_with('/') || !path.ends_with(leaf)) return std::nullopt;
  const auto name = path.substr(1, path.size() - 1 - leaf.size());
  if (name.empty() || name.back() != '/') return std::nullopt;
  const auto bare = name.substr(0, name.size() - 1);
  for (const auto& service : kServices) {
    if (service.name == bare) return service.name;
  }
  return std::nullopt;
}

}  // namespace

OpenHome::OpenHome(Identity identity, peers::EventLog& log, std::string fetch_range)
    : identity_(std::move(identity)), fetcher_(log, std::move(fetch_range)) {}

OpenHome::~OpenHome() {
  std::lock_guard lock(mutex_);
  fetcher_.stop();
}

std::vector<std::string> OpenHome::service_types() {
  std::vector<std::string> types;
  for (const auto& service : kServices) types.emplace_back(service.type);
  return types;
}

std::string OpenHome::description_services() {
  std::string elements;
  for (const auto& service : kServices) {
    elements += fmt::format("<service><serviceType>{1}</serviceType><serviceId>urn:av-openhome-org:serviceId:{0}"
                            "</serviceId><SCPDURL>/{0}/scpd.xml</SCPDURL><controlURL>/{0}/control</controlURL>"
                            "<eventSubURL>/{0}/event</eventSubURL></service>",
                            service.name, service.type);
  }
  return elements;
}

bool OpenHome::serves_control(std::string_view path) { return service_in_path(path, "control").has_value(); }

std::optional<std::string> OpenHome::scpd_for_path(std::string_view path) {
  const auto service = service_in_path(path, "scpd.xml");
  if (!service) return std::nullopt;
  if (*service == "Product") {
    return openhome_scpd_document({{"Manufacturer", {">Name", ">Info", ">Url", ">ImageUri"}},
                          {"Model", {">Name", ">Info", ">Url", ">ImageUri"}},
                          {"Product", {">Room", ">Name", ">Info", ">Url", ">ImageUri"}},
                          {"Standby", {">Value"}}, {"SetStandby", {"Value"}},
                          {"SourceCount", {">Value"}}, {"SourceXml", {">Value"}},
                          {"SourceIndex", {">Value"}}, {"SetSourceIndex", {"Value"}},
                          {"Attributes", {">Value"}}});
  }
  if (*service == "Playlist") {
    return openhome_scpd_document({{"Play", {}}, {"Pause", {}}, {"Stop", {}}, {"Next", {}}, {"Previous", {}},
                          {"SeekSecondAbsolute", {"Value"}}, {"SeekId", {"Value"}}, {"SeekIndex", {"Value"}},
                          {"TransportState", {">Value"}}, {"Id", {">Value"}},
                          {"Read", {"Id", ">Uri", ">Metadata"}}, {"ReadList", {"IdList", ">TrackList"}},
                          {"Insert", {"AfterId", "Uri", "Metadata", ">NewId"}},
                          {"DeleteId", {"Value"}}, {"DeleteAll", {}}, {"TracksMax", {">Value"}},
                          {"IdArray", {">Token", ">Array"}}, {"IdArrayChanged", {"Token", ">Value"}},
                          {"ProtocolInfo", {">Value"}}});
  }
  if (*service == "Info") {
    return openhome_scpd_document({{"Counters", {">TrackCount", ">DetailsCount", ">MetatextCount"}},
                          {"Track", {">Uri", ">Metadata"}},
                          {"Details", {">Duration", ">BitRate", ">BitDepth", ">SampleRate", ">Lossless", ">CodecName"}},
                          {"Metatext", {">Value"}}});
  }
  return openhome_scpd_document({{"Time", {">TrackCount", ">Duration", ">Seconds"}}});
}

HttpAnswer OpenHome::control(std::string_view path, const std::string& action,
                             const std::map<std::string, std::string>& args, bool never_play) {
  const auto service = service_in_path(path, "control");
  if (service == "Product") return product(action, args);
  if (service == "Playlist") return playlist(action, args, never_play);
  if (service == "Info") return info(action);
  if (service == "Time") return time(action);
  return fault(401, "Invalid Action");
}

HttpAnswer OpenHome::product(const std::string& action, const std::map<std::string, std::string>& args) {
  std::lock_guard lock(mutex_);
  if (action == "Manufacturer") return answer(kProduct, action, {{"Name", identity_.manufacturer}, {"Info", ""}, {"Url", ""}, {"ImageUri", ""}});
  if (action == "Model") return answer(kProduct, action, {{"Name", identity_.model}, {"Info", ""}, {"Url", ""}, {"ImageUri", ""}});
  if (action == "Product") {
    return answer(kProduct, action, {{"Room", identity_.friendly_name}, {"Name", identity_.model}, {"Info", ""},
                                     {"Url", ""}, {"ImageUri", ""}});
  }
  if (action == "Standby") return answer(kProduct, action, {{"Value", standby_ ? "true" : "false"}});
  if (action == "SetStandby") {
    const auto found = args.find("Value");
    if (found == args.end()) return invalid_args();
    standby_ = found->second == "true" || found->second == "1";
    if (standby_) stop_locked();
    return answer(kProduct, action);
  }
  if (action == "SourceCount") return answer(kProduct, action, {{"Value", "1"}});
  if (action == "SourceXml") {
    return answer(kProduct, action, {{"Value", "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type>"
                                               "<Visible>true</Visible></Source></SourceList>"}});
  }
  if (action == "SourceIndex") return answer(kProduct, action, {{"Value", "0"}});
  if (action == "SetSourceIndex") return u32_arg(args, "Value") == 0u ? answer(kProduct, action) : fault(800, "Source index out of range");
  if (action == "Attributes") return answer(kProduct, action, {{"Value", "Info Time Volume"}});
  return fault(401, "Invalid Action");
}

HttpAnswer OpenHome::playlist(const std::string& action, const std::map<std::string, std::string>& args,
                              bool never_play) {
  std::lock_guard lock(mutex_);
  if (action == "Insert") {
    const auto after = u32_arg(args, "AfterId");
    if (!after || !args.contains("Uri") || !args.contains("Metadata")) return invalid_args();
    auto position = tracks_.begin();
    if (*after != 0) {
      const auto found = find_locked(*after);
      if (found == tracks_.end()) return fault(800, "Id not found");
      position = tracks_.begin() + (found - tracks_.cbegin()) + 1;
    }
    if (tracks_.size() >= kTracksMax) return fault(801, "Playlist full");
    const auto id = next_id_++;
    tracks_.insert(position, Track{id, args.at("Uri"), args.at("Metadata")});
    changed_locked();
    return answer(kPlaylist, action, {{"NewId", std::to_string(id)}});
  }
  if (action == "DeleteAll") {
    stop_locked();
    tracks_.clear();
    current_id_ = 0;
    changed_locked();
    return answer(kPlaylist, action);
  }
  if (action == "DeleteId") {
    const auto id = u32_arg(args, "Value");
    if (!id) return invalid_args();
    const auto found = find_locked(*id);
    // An OpenHome renderer ignores ids it no longer holds.
    if (found == tracks_.end()) return answer(kPlaylist, action);
    if (*id == current_id_) {
      stop_locked();
      current_id_ = 0;
    }
    tracks_.erase(found);
    changed_locked();
    return answer(kPlaylist, action);
  }
  if (action == "Play") {
    if (state_ == "Playing") return answer(kPlaylist, action);
    if (state_ == "Paused" && current_locked()) {
      state_ = "Playing";
      started_ = std::chrono::steady_clock::now();
      return answer(kPlaylist, action);
    }
    // An empty playlist stays stopped; Play is not refused.
    if (const auto* track = current_locked()) start_locked(track->id, never_play);
    else if (!tracks_.empty()) start_locked(tracks_.front().id, never_play);
    return answer(kPlaylist, action);
  }
  if (action == "Pause") {
    if (state_ == "Playing") {
      elapsed_before_ = std::chrono::seconds(seconds_locked());
      state_ = "Paused";
    }
    return answer(kPlaylist, action);
  }
  if (action == "Stop") {
    stop_locked();
    return answer(kPlaylist, action);
  }
  if (action == "Next" || action == "Previous") {
    const auto found = find_locked(current_id_);
    if (found == tracks_.end()) return answer(kPlaylist, action);
    if (action == "Next" && found + 1 != tracks_.end()) start_locked((found + 1)->id, never_play);
    else if (action == "Previous" && found != tracks_.begin()) start_locked((found - 1)->id, never_play);
    else stop_locked();
    return answer(kPlaylist, action);
  }
  if (action == "SeekId") {
    const auto id = u32_arg(args, "Value");
    if (!id) return invalid_args();
    if (find_locked(*id) == tracks_.end()) return fault(800, "Id not found");
    start_locked(*id, never_play);
    return answer(kPlaylist, action);
  }
  if (action == "SeekIndex") {
    const auto index = u32_arg(args, "Value");
    if (!index) return invalid_args();
    if (*index >= tracks_.size()) return fault(802, "Index out of range");
    start_locked(tracks_[*index].id, never_play);
    return answer(kPlaylist, action);
  }
  if (action == "SeekSecondAbsolute") {
    const auto seconds = u32_arg(args, "Value");
    if (!seconds) return invalid_args();
    if (!current_locked() || state_ == "Stopped") return fault(803, "Not playing");
    elapsed_before_ = std::chrono::seconds(*seconds);
    started_ = std::chrono::steady_clock::now();
    return answer(kPlaylist, action);
  }
  if (action == "TransportState") return answer(kPlaylist, action, {{"Value", state_}});
  if (action == "Id") return answer(kPlaylist, action, {{"Value", std::to_string(current_id_)}});
  if (action == "Read") {
    const auto id = u32_arg(args, "Id");
    if (!id) return invalid_args();
    const auto found = find_locked(*id);
    if (found == tracks_.end()) return fault(800, "Id not found");
    return answer(kPlaylist, action, {{"Uri", found->uri}, {"Metadata", found->metadata}});
  }
  if (action == "ReadList") {
    const auto list = args.contains("IdList") ? args.at("IdList") : std::string();
    std::string entries;
    std::size_t at = 0;
    while (at < list.size()) {
      const auto end = std::min(list.find(' ', at), list.size());
      if (end > at) {
        const auto id = parse_u32(std::string_view(list).substr(at, end - at));
        if (!id) return invalid_args();
        // Ids no longer in the playlist are left out, as an OpenHome renderer does.
        if (const auto found = find_locked(*id); found != tracks_.end()) {
          entries += fmt::format("<Entry><Id>{}</Id><Uri>{}</Uri><Metadata>{}</Metadata></Entry>", found->id,
                                 escape(found->uri), escape(found->metadata));
        }
      }
      at = end + 1;
    }
    return answer(kPlaylist, action, {{"TrackList", "<TrackList>" + entries + "</TrackList>"}});
  }
  if (action == "IdArray") {
    std::vector<unsigned char> bytes;
    for (const auto& track : tracks_) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(track.id >> shift));
    }
    return answer(kPlaylist, action, {{"Token", std::to_string(id_array_token_)}, {"Array", base64(bytes)}});
  }
  if (action == "IdArrayChanged") {
    const auto token = u32_arg(args, "Token");
    if (!token) return invalid_args();
    return answer(kPlaylist, action, {{"Value", *token != id_array_token_ ? "true" : "false"}});
  }
  if (action == "TracksMax") return answer(kPlaylist, action, {{"Value", std::to_string(kTracksMax)}});
  if (action == "ProtocolInfo") return answer(kPlaylist, action, {{"Value", std::string(kProtocolInfo)}});
  return fault(401, "Invalid Action");
}

HttpAnswer OpenHome::info(const std::string& action) {
  std::lock_guard lock(mutex_);
  const auto* track = current_locked();
  if (action == "Counters") {
    const auto count = std::to_string(tracks_started_);
    return answer(kInfo, action, {{"TrackCount", count}, {"DetailsCount", count}, {"MetatextCount", "0"}});
  }
  if (action == "Track") {
    return answer(kInfo, action, {{"Uri", track ? track->uri : ""}, {"Metadata", track ? track->metadata : ""}});
  }
  if (action == "Details") {
    return answer(kInfo, action, {{"Duration", "0"}, {"BitRate", "0"}, {"BitDepth", track ? "16" : "0"},
                                  {"SampleRate", track ? "44100" : "0"}, {"Lossless", track ? "true" : "false"},
                                  {"CodecName", ""}});
  }
  if (action == "Metatext") return answer(kInfo, action, {{"Value", ""}});
  return fault(401, "Invalid Action");
}

HttpAnswer OpenHome::time(const std::string& action) {
  std::lock_guard lock(mutex_);
  if (action == "Time") {
    return answer(kTime, action, {{"TrackCount", std::to_string(tracks_started_)}, {"Duration", "0"},
                                  {"Seconds", std::to_string(seconds_locked())}});
  }
  return fault(401, "Invalid Action");
}

std::vector<OpenHome::Track>::const_iterator OpenHome::find_locked(std::uint32_t id) const {
  return std::find_if(tracks_.cbegin(), tracks_.cend(), [id](const Track& track) { return track.id == id; });
}

const OpenHome::Track* OpenHome::current_locked() const {
  const auto found = find_locked(current_id_);
  return found == tracks_.end() ? nullptr : &*found;
}

void OpenHome::start_locked(std::uint32_t id, bool never_play) {
  current_id_ = id;
  state_ = never_play ? "Buffering" : "Playing";
  elapsed_before_ = {};
  started_ = std::chrono::steady_clock::now();
  ++tracks_started_;
  fetcher_.start(current_locked()->uri);
}

void OpenHome::stop_locked() {
  fetcher_.stop();
  state_ = "Stopped";
  elapsed_before_ = {};
}

std::uint32_t OpenHome::seconds_locked() const {
  auto elapsed = elapsed_before_;
  if (state_ == "Playing") {
    elapsed += std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  }
  return static_cast<std::uint32_t>(elapsed.count());
}

void OpenHome::add_status(nlohmann::ordered_json& status) const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json openhome;
  openhome["transport_state"] = state_;
  openhome["current_id"] = current_id_;
  const auto* track = current_locked();
  openhome["current_uri"] = track ? track->uri : "";
  openhome["track_count"] = tracks_.size();
  openhome["bytes_fetched"] = fetcher_.bytes_fetched();
  openhome["fetches_started"] = fetcher_.fetches_started();
  status["openhome"] = std::move(openhome);
}

}  // namespace corvane::fake_renderer
