#include "device.hpp"

#include "openhome.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

namespace corvane::fake_renderer {
namespace {

constexpr const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRc = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kCm = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* kOhVolume = "urn:av-openhome-org:service:Volume:1";

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string format_duration(std::chrono::milliseconds duration) {
  const auto seconds = duration.count() / 1000;
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  if (std::sscanf(std::string(text).c_str(), "%u:%u:%u", &hours, &minutes, &seconds) != 3) return std::nullopt;
  return std::chrono::milliseconds((hours * 3600ull + minutes * 60ull + seconds) * 1000ull);
}

HttpAnswer soap_answer(std::string_view service, std::string_view action,
                       const std::vector<std::pair<std::string, std::string>>& out_args) {
  std::string args;
  for (const auto& [name, value] : out_args) args += fmt::format("<{0}>{1}</{0}>", name, xml_escape(value));
  return {200, "text/xml; charset=\"utf-8\"",
          fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>)"
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
                      R"(<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response></s:Body></s:Envelope>)",
                      action, service, args)};
}

HttpAnswer soap_fault(int code, std::string_view description) {
  return {500, "text/xml; charset=\"utf-8\"",
          fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>)"
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>)"
                      R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
                      R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>)"
                      R"(<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                      code, description)};
}

std::string scpd_document(const std::vector<std::pair<std::string, std::vector<std::string>>>& actions) {
  std::string list;
  for (const auto& [name, arguments] : actions) {
    std::string argument_list;
    for (const auto& argument : arguments) {
      const bool out = argument.starts_with('>');
      argument_list += fmt::format("<argument><name>{}</name><direction>{}</direction>"
                                   "<relatedStateVariable>A_ARG_TYPE_{}</relatedStateVariable></argument>",
                                   out ? argument.substr(1) : argument, out ? "out" : "in",
                                   out ? argument.substr(1) : argument);
    }
    list += fmt::format("<action><name>{}</name><argumentList>{}</argumentList></action>", name, argument_list);
  }
  return R"(<?xml version="1.0" encoding="utf-8"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">)"
         R"(<specVersion><major>1</major><minor>0</minor></specVersion><actionList>)" +
         list + "</actionList><serviceStateTable/></scpd>";
}

std::string service_element(std::string_view type, std::string_view id, std::string_view prefix) {
  return fmt::format("<service><serviceType>{0}</serviceType><serviceId>{1}</serviceId>"
                     "<SCPDURL>/{2}/scpd.xml</SCPDURL><controlURL>/{2}/control</controlURL>"
                     "<eventSubURL>/{2}/event</eventSubURL></service>",
                     type, id, prefix);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in{std::string(text)};
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// "Action=value" split at the first "=".
std::optional<std::pair<std::string, std::string>> action_pair(const std::string& value) {
  const auto equals = value.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return std::pair{value.substr(0, equals), value.substr(equals + 1)};
}

// Nothing when `name` is no behaviour setting; else an error text, or "" when applied.
std::optional<std::string> apply_behaviour(Behaviour& behaviour, std::string_view name, const std::string& value) {
  const auto pair = action_pair(value);
  if (name == "fault-once") {
    if (!pair) return "fault-once wants Action=code";
    behaviour.fault_queue[pair->first].push_back(std::stoi(pair->second));
  } else if (name == "load-ms") {
    behaviour.load_time = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "never-load") {
    behaviour.never_load = value != "false" && value != "0";
  } else if (name == "start-ms") {
    behaviour.start_time = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "wedge-plays") {
    behaviour.wedge_plays = std::stoi(value);
  } else if (name == "fail-first") {
    if (!pair) return "fail-first wants Action=N or Action=N:code";
    const auto colon = pair->second.find(':');
    const int count = std::stoi(pair->second.substr(0, colon));
    const int code = colon == std::string::npos ? 501 : std::stoi(pair->second.substr(colon + 1));
    for (int i = 0; i < count; ++i) behaviour.fault_queue[pair->first].push_back(code);
  } else if (name == "reject-play") {
    behaviour.reject_play = value != "false" && value != "0";
  } else if (name == "never-play") {
    behaviour.never_play = value != "false" && value != "0";
  } else if (name == "no-fetch") {
    behaviour.no_fetch = value != "false" && value != "0";
  } else if (name == "hang") {
    behaviour.hang.insert(value);
  } else if (name == "garble") {
    if (!pair) return "garble wants Action=kind";
    if (pair->second != "empty-500" && pair->second != "not-xml" && pair->second != "other-action" &&
        pair->second != "huge") {
      return "garble kind must be empty-500, not-xml, other-action or huge";
    }
    behaviour.garble[pair->first] = pair->second;
  } else if (name == "delay") {
    if (!pair) return "delay wants Action=ms";
    behaviour.delays[pair->first] = std::chrono::milliseconds(std::stoul(pair->second));
  } else if (name == "fault-on") {
    if (!pair) return "fault-on wants Action=code";
    behaviour.faults[pair->first] = std::stoi(pair->second);
  } else if (name == "fixed-volume") {
    behaviour.fixed_volume = value != "false" && value != "0";
  } else if (name == "volume-delay-ms") {
    behaviour.volume_delay = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "start-latency-ms") {
    behaviour.start_latency = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "next-mode") {
    if (value != "gapless" && value != "transitioning" && value != "stopped" && value != "load-stop" &&
        value != "ignore") {
      return "next-mode must be gapless, transitioning, stopped, load-stop or ignore";
    }
    behaviour.next_mode = value;
  } else if (name == "next-pass-ms") {
    behaviour.next_pass = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "prefetch-ms") {
    behaviour.prefetch = std::chrono::milliseconds(std::stoul(value));
  } else if (name == "freeze-near-end-ms") {
    behaviour.freeze_near_end = std::chrono::milliseconds(std::stoul(value));
  } else {
    return std::nullopt;
  }
  return std::string();
}

std::optional<std::string> apply_setting(Config& config, std::string_view name, const std::string& value) {
  try {
    if (auto applied = apply_behaviour(config.behaviour, name, value)) {
      if (applied->empty()) return std::nullopt;
      return applied;
    }
    if (name == "name" || name == "friendly-name") config.friendly_name = value;
    else if (name == "udn") config.udn = value.starts_with("uuid:") ? value : "uuid:" + value;
    else if (name == "manufacturer") config.manufacturer = value;
    else if (name == "model") config.model_name = value;
    else if (name == "model-number") config.model_number = value;
    else if (name == "sink") config.sink_protocols = split_commas(value);
    else if (name == "openhome") config.openhome = value != "false" && value != "0";
    else if (name == "openhome-only") {
      config.openhome = value != "false" && value != "0";
      config.avtransport = !config.openhome;
    } else if (name == "log") config.log_path = value;
    else if (name == "fetch-range") config.fetch_range = value;
    else if (name == "set-next") config.set_next = value != "false" && value != "0";
    else if (name == "answer-delay-ms") config.answer_delay = std::chrono::milliseconds(std::stoul(value));
    else if (name == "description-delay-ms") config.description_delay = std::chrono::milliseconds(std::stoul(value));
    else if (name == "fault") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return "--fault wants Action=code";
      config.faults[value.substr(0, equals)] = std::stoi(value.substr(equals + 1));
    } else if (name == "bind") config.bind_address = value;
    else if (name == "kef") {
      config.kef_mode = value;
      config.manufacturer = "KEF";
      config.model_name = "LSX II";
    } else if (name == "advertise") config.advertise_address = value;
    else if (name == "description-path" && value.starts_with("/")) config.description_path = value;
    else if (name == "http-port") config.http_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (name == "ssdp-port") config.ssdp_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (name == "ssdp") config.ssdp = value != "false" && value != "0";
    else if (name == "notify-interval") config.notify_interval = std::chrono::seconds(std::stoul(value));
    else if (name == "max-age") config.max_age = std::stoi(value);
    else return "unknown setting " + std::string(name);
  } catch (const std::exception&) {
    return "bad value for " + std::string(name) + ": " + value;
  }
  return std::nullopt;
}

std::optional<std::string> apply_json_file(Config& config, const std::string& path) {
  std::ifstream file(path);
  if (!file) return "cannot read " + path;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(file);
  } catch (const std::exception& error) {
    return "bad JSON in " + path + ": " + error.what();
  }
  if (!json.is_object()) return path + " must hold a JSON object";
  for (const auto& [key, value] : json.items()) {
    std::string text;
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_boolean()) text = value.get<bool>() ? "true" : "false";
    else if (value.is_number()) text = value.dump();
    else if (value.is_array() && key == "sink") {
      for (const auto& item : value) text += (text.empty() ? "" : ",") + item.get<std::string>();
    } else if (value.is_object() && key == "faults") {
      for (const auto& [action, code] : value.items()) config.faults[action] = code.get<int>();
      continue;
    } else {
      return "bad value for " + key;
    }
    if (auto error = apply_setting(config, key, text)) return error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_arguments(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!argument.starts_with("--")) return "unexpected argument " + std::string(argument);
    argument.remove_prefix(2);
    std::string value;
    if (const auto equals = argument.find('='); equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    } else if (argument == "openhome" || argument == "openhome-only" || argument == "ssdp" || argument == "set-next" ||
               argument == "never-load" || argument == "reject-play" || argument == "never-play" ||
               argument == "fixed-volume" || argument == "no-fetch") {
      value = "true";
    } else if (argument == "no-openhome" || argument == "no-ssdp" || argument == "no-set-next") {
      argument.remove_prefix(3);
      value = "false";
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "missing value for --" + std::string(argument);
    }
    if (argument == "config") {
      if (auto error = apply_json_file(config, value)) return error;
    } else if (auto error = apply_setting(config, argument, value)) {
      return error;
    }
  }
  return std::nullopt;
}

Device::Device(Config config)
    : config_(std::move(config)), log_(config_.log_path), behaviour_(config_.behaviour),
      fetcher_(log_, config_.fetch_range, &clock_), prefetcher_(log_, config_.fetch_range) {
  if (config_.openhome) {
    openhome_ = std::make_unique<OpenHome>(
        OpenHome::Identity{config_.manufacturer, config_.model_name, config_.friendly_name}, log_, config_.fetch_range);
  }
  ticker_ = std::jthread([this](std::stop_token stop) { tick_loop(std::move(stop)); });
}

Device::~Device() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  std::unique_lock lock(mutex_);
  fetcher_.stop();
  prefetcher_.stop();
}

void Device::tick_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    settle_locked();
  }
}

void Device::log_instant_locked(std::string_view kind, const std::string& uri,
                                std::chrono::steady_clock::time_point at) {
  nlohmann::ordered_json fields;
  fields["uri"] = uri;
  fields["at_mono_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  log_.write(kind, std::move(fields));
}

void Device::begin_audible_locked(std::chrono::steady_clock::time_point at) {
  clock_.play_at(at);
  if (transport_.track_started) return;
  transport_.track_started = true;
  log_instant_locked("track_start", transport_.uri, at);
}

void Device::watch_track_end_locked() {
  if (transport_.state != "PLAYING") return;
  const auto remaining = clock_.remaining_ms();
  if (!remaining) return;
  const auto left = std::chrono::milliseconds(*remaining);
  if (behaviour_.freeze_near_end.count() > 0 && !transport_.frozen_near_end && left <= behaviour_.freeze_near_end) {
    transport_.frozen_near_end = true;
    clock_.freeze(true);
    log_.write("frozen_near_end");
  }
  if (!transport_.next_uri.empty() && !transport_.prefetch_started && behaviour_.next_mode != "ignore" &&
      !behaviour_.no_fetch && left <= behaviour_.prefetch) {
    transport_.prefetch_started = true;
    prefetcher_.start(transport_.next_uri);
  }
}

void Device::set_location_base(std::string base) {
  std::lock_guard lock(mutex_);
  location_base_ = std::move(base);
}

std::string Device::location() const {
  std::lock_guard lock(mutex_);
  return location_base_ + config_.description_path;
}

std::vector<std::string> Device::notification_types() const {
  std::vector<std::string> types = {"upnp:rootdevice", config_.udn, "urn:schemas-upnp-org:device:MediaRenderer:1",
                                    kRc, kCm};
  if (config_.avtransport) types.push_back(kAvt);
  if (config_.openhome) {
    const auto openhome_types = OpenHome::service_types();
    types.insert(types.end(), openhome_types.begin(), openhome_types.end());
    types.push_back(kOhVolume);
  }
  return types;
}

std::string Device::description() const {
  std::string services =
      (config_.avtransport ? service_element(kAvt, "urn:upnp-org:serviceId:AVTransport", "AVTransport") : "") +
      service_element(kRc, "urn:upnp-org:serviceId:RenderingControl", "RenderingControl") +
                         service_element(kCm, "urn:upnp-org:serviceId:ConnectionManager", "ConnectionManager");
  if (config_.openhome) {
    services += OpenHome::description_services() +
                service_element(kOhVolume, "urn:av-openhome-org:serviceId:Volume", "Volume");
  }
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      "\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>{}</friendlyName><manufacturer>{}</manufacturer><modelName>{}</modelName>"
      "<modelNumber>{}</modelNumber><UDN>{}</UDN><dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>"
      "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth>"
      "<url>/icon-48.png</url></icon><icon><mimetype>image/png</mimetype><width>120</width><height>120</height>"
      "<depth>24</depth><url>/icon-120.png</url></icon></iconList>"
      "<serviceList>{}</serviceList></device></root>\n",
      xml_escape(config_.friendly_name), xml_escape(config_.manufacturer), xml_escape(config_.model_name),
      xml_escape(config_.model_number), xml_escape(config_.udn), services);
}

std::string Device::scpd(const std::string& service) const {
  if (service == "AVTransport" && config_.avtransport) {
    std::vector<std::pair<std::string, std::vector<std::string>>> actions = {
        {"SetAVTransportURI", {"InstanceID", "CurrentURI", "CurrentURIMetaData"}},
        {"GetTransportInfo", {"InstanceID", ">CurrentTransportState", ">CurrentTransportStatus", ">CurrentSpeed"}},
        {"GetPositionInfo", {"InstanceID", ">Track", ">TrackDuration", ">TrackMetaData", ">TrackURI", ">RelTime", ">AbsTime"}},
        {"GetMediaInfo", {"InstanceID", ">NrTracks", ">MediaDuration", ">CurrentURI", ">CurrentURIMetaData", ">NextURI"}},
        {"Play", {"InstanceID", "Speed"}},
        {"Pause", {"InstanceID"}},
        {"Stop", {"InstanceID"}},
        {"Seek", {"InstanceID", "Unit", "Target"}},
        {"Next", {"InstanceID"}}};
    if (config_.set_next) actions.push_back({"SetNextAVTransportURI", {"InstanceID", "NextURI", "NextURIMetaData"}});
    return scpd_document(actions);
  }
  if (service == "RenderingControl") {
    return scpd_document({{"GetVolume", {"InstanceID", "Channel", ">CurrentVolume"}},
                          {"SetVolume", {"InstanceID", "Channel", "DesiredVolume"}},
                          {"GetMute", {"InstanceID", "Channel", ">CurrentMute"}},
                          {"SetMute", {"InstanceID", "Channel", "DesiredMute"}}});
  }
  if (service == "ConnectionManager") {
    return scpd_document({{"GetProtocolInfo", {">Source", ">Sink"}},
                          {"GetCurrentConnectionIDs", {">ConnectionIDs"}},
                          {"GetCurrentConnectionInfo", {"ConnectionID", ">RcsID", ">AVTransportID", ">ProtocolInfo",
                                                        ">PeerConnectionManager", ">PeerConnectionID", ">Direction", ">Status"}}});
  }
  if (service == "Volume") return scpd_document({{"Volume", {">Value"}}, {"SetVolume", {"Value"}}});
  return {};
}

HttpAnswer Device::get(const std::string& path) {
  nlohmann::ordered_json fields;
  fields["path"] = path;
  log_.write("get", std::move(fields));
  if (path == config_.description_path) {
    if (config_.description_delay.count() > 0) std::this_thread::sleep_for(config_.description_delay);
    return {200, "text/xml; charset=\"utf-8\"", description()};
  }
  if (path == "/status") return status_json();
  if (!config_.kef_mode.empty() && path.starts_with("/api/")) return kef_api(path, "");
  if (openhome_) {
    if (auto document = OpenHome::scpd_for_path(path)) return {200, "text/xml; charset=\"utf-8\"", *document};
  }
  if (path.ends_with("/scpd.xml")) {
    const auto service = path.substr(1, path.size() - 1 - std::string_view("/scpd.xml").size());
    if (service != "Volume" || config_.openhome) {
      if (auto document = scpd(service); !document.empty()) return {200, "text/xml; charset=\"utf-8\"", document};
    }
  }
  return {404, "text/plain", "not found"};
}

void Device::start_fetch_locked(std::uint64_t from) {
  if (behaviour_.no_fetch) {
    nlohmann::ordered_json fields;
    fields["url"] = transport_.uri;
    log_.write("fetch_skipped", std::move(fields));
    return;
  }
  fetcher_.start(transport_.uri, from);
}

HttpAnswer Device::kef_api(const std::string& path, const std::string& body) {
  nlohmann::ordered_json fields;
  fields["path"] = path;
  fields["body"] = body;
  log_.write("kef", std::move(fields));
  if (config_.kef_mode == "hang") return {200, "application/json", "", true};
  if (config_.kef_mode == "error500") return {500, "application/json", R"({"error":"busy"})"};
  std::lock_guard lock(mutex_);
  if (path.starts_with("/api/getData")) {
    if (path.find("path=player%3Avolume") == std::string::npos) return {404, "text/plain", "not found"};
    if (config_.kef_mode == "wrong-shape") return {200, "application/json", R"({"volume":12})"};
    return {200, "application/json", "[{\"i32_\":" + std::to_string(volume_) + ",\"type\":\"i32_\"}]"};
  }
  if (path == "/api/setData") {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_discarded() || request.value("path", "") != "player:volume" || !request.contains("value") ||
        !request["value"].is_object() || !request["value"].contains("i32_")) {
      return {400, "application/json", R"({"error":"bad request"})"};
    }
    volume_ = request["value"]["i32_"].get<int>();
    return {200, "application/json", "{}"};
  }
  return {404, "text/plain", "not found"};
}

HttpAnswer Device::status_json() {
  std::lock_guard lock(mutex_);
  settle_locked();
  nlohmann::ordered_json status;
  status["transport_state"] = transport_.state;
  status["current_uri"] = transport_.uri;
  status["next_uri"] = transport_.next_uri;
  status["position_ms"] = clock_.position_ms();
  status["duration_ms"] = clock_.duration_ms().value_or(0);
  status["volume"] = volume_;
  status["mute"] = mute_;
  status["bytes_fetched"] = fetcher_.bytes_fetched();
  status["fetches_started"] = fetcher_.fetches_started();
  status["search_answers"] = search_answers_.load();
  status["action_counts"] = action_counts_;
  status["fetch_error"] = fetcher_.last_error();
  status["last_fetch_sha256"] = fetcher_.last_sha256();
  status["last_fetch_bytes"] = fetcher_.last_body_bytes();
  if (openhome_) openhome_->add_status(status);
  return {200, "application/json", status.dump()};
}

HttpAnswer Device::soap(const std::string& path, const std::string& soap_action, const std::string& body) {
  if (path == "/fake/behaviour") return configure(body);
  if (!config_.kef_mode.empty() && path.starts_with("/api/")) return kef_api(path, body);
  // SOAPACTION: "urn:schemas-upnp-org:service:AVTransport:1#Play", quotes optional.
  std::string action_header = soap_action;
  std::erase(action_header, '"');
  const auto hash = action_header.rfind('#');
  const std::string action = hash == std::string::npos ? std::string() : action_header.substr(hash + 1);

  pugi::xml_document document;
  const bool parsed = static_cast<bool>(document.load_buffer(body.data(), body.size()));
  std::map<std::string, std::string> args;
  for (auto envelope = document.first_child(); envelope; envelope = envelope.next_sibling()) {
    for (auto body_element : envelope.children()) {
      for (auto action_element : body_element.children()) {
        for (auto argument : action_element.children()) args[argument.name()] = argument.text().as_string();
      }
    }
  }
  // Logged on arrival, before any delay, so tests see when the request reached the device.
  nlohmann::ordered_json arrival;
  arrival["path"] = path;
  const auto service_end = path.find('/', 1);
  arrival["service"] = service_end == std::string::npos ? path.substr(1) : path.substr(1, service_end - 1);
  arrival["action"] = action;
  arrival["args"] = args;
  const auto seq = log_.write("action", std::move(arrival));

  HttpAnswer answer;
  if (config_.answer_delay.count() > 0) std::this_thread::sleep_for(config_.answer_delay);
  if (action.empty()) answer = soap_fault(401, "Invalid Action");
  else if (!parsed) answer = soap_fault(402, "Invalid Args");
  else answer = control(path, action, args);

  nlohmann::ordered_json outcome;
  outcome["action_seq"] = seq;
  outcome["action"] = action;
  outcome["status"] = answer.status;
  outcome["hung"] = answer.hang;
  log_.write("answer", std::move(outcome));
  return answer;
}

HttpAnswer Device::control(const std::string& path, const std::string& action,
                           const std::map<std::string, std::string>& args) {
  if (auto answer = misbehave(action)) return std::move(*answer);
  if (const auto fault = config_.faults.find(action); fault != config_.faults.end()) {
    return soap_fault(fault->second, "Action failed on request");
  }
  if (path == "/AVTransport/control" && config_.avtransport) return avtransport(action, args);
  if (path == "/RenderingControl/control") return rendering_control(action, args);
  if (path == "/ConnectionManager/control") return connection_manager(action, args);
  if (openhome_ && OpenHome::serves_control(path)) {
    bool never_play = false;
    {
      std::lock_guard lock(mutex_);
      never_play = behaviour_.never_play;
    }
    return openhome_->control(path, action, args, never_play);
  }
  if (config_.openhome && path == "/Volume/control") return openhome_volume(action, args);
  return {404, "text/plain", "not found"};
}

void Device::enter_transition_locked(std::string settles_to, std::chrono::milliseconds after, bool forever) {
  transport_.state = "TRANSITIONING";
  transport_.settles_to = std::move(settles_to);
  transport_.settles_at =
      forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + after;
}

void Device::settle_locked() {
  if (!transport_.settles_to.empty() && std::chrono::steady_clock::now() >= transport_.settles_at) {
    const auto settled_at = transport_.settles_at;
    transport_.state = std::exchange(transport_.settles_to, {});
    if (transport_.state == "PLAYING") {
      if (!fetcher_.active()) start_fetch_locked();
      begin_audible_locked(settled_at);
    } else if (transport_.state == "STOPPED") {
      clock_.stop();
      fetcher_.stop();
    }
  }
  watch_track_end_locked();
  if (transport_.state == "PLAYING" && clock_.ended()) advance_at_end_locked();
}

void Device::start_track_locked(std::string uri, std::string metadata) {
  fetcher_.stop();
  prefetcher_.stop();
  transport_.uri = std::move(uri);
  transport_.metadata = std::move(metadata);
  transport_.track_started = false;
  transport_.prefetch_started = false;
  clock_.load(didl_duration_ms(transport_.metadata));
  if (transport_.frozen_near_end) {
    transport_.frozen_near_end = false;
    clock_.freeze(false);
  }
}

void Device::advance_at_end_locked() {
  const auto now = std::chrono::steady_clock::now();
  const auto ended_at = std::min(clock_.end_instant().value_or(now), now);
  log_instant_locked("track_end", transport_.uri, ended_at);
  const std::string& mode = behaviour_.next_mode;
  if (transport_.next_uri.empty() || mode == "ignore") {
    fetcher_.stop();
    clock_.stop();
    transport_.next_uri.clear();
    transport_.next_metadata.clear();
    transport_.state = "STOPPED";
    return;
  }
  start_track_locked(std::exchange(transport_.next_uri, {}), std::exchange(transport_.next_metadata, {}));
  if (mode == "gapless") {
    // A queued next track follows without a gap.
    start_fetch_locked();
    begin_audible_locked(ended_at);
  } else if (mode == "load-stop") {
    transport_.state = "STOPPED";
  } else {
    if (mode == "stopped") transport_.state = "STOPPED";
    else transport_.state = "TRANSITIONING";
    transport_.settles_to = "PLAYING";
    transport_.settles_at = ended_at + behaviour_.next_pass;
  }
}

std::optional<HttpAnswer> Device::misbehave(const std::string& action) {
  std::chrono::milliseconds delay{0};
  std::optional<HttpAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    ++action_counts_[action];
    if (behaviour_.hang.contains(action) || behaviour_.hang.contains("*")) {
      HttpAnswer hung;
      hung.hang = true;
      return hung;
    }
    if (const auto found = behaviour_.delays.find(action); found != behaviour_.delays.end()) delay = found->second;
    if (const auto found = behaviour_.garble.find(action); found != behaviour_.garble.end()) {
      if (found->second == "empty-500") answer = HttpAnswer{500, "text/plain", ""};
      else if (found->second == "not-xml") answer = HttpAnswer{200, "text/plain", "this is not a SOAP answer"};
      else if (found->second == "other-action") answer = soap_answer(kRc, "GetMute", {{"CurrentMute", "0"}});
      else answer = HttpAnswer{200, "text/xml", "<a>" + std::string(10 * 1024 * 1024, 'x') + "</a>"};
    } else if (const auto fault = behaviour_.faults.find(action); fault != behaviour_.faults.end()) {
      answer = soap_fault(fault->second, "Action failed on request");
    } else if (auto queued = behaviour_.fault_queue.find(action);
               queued != behaviour_.fault_queue.end() && !queued->second.empty()) {
      answer = soap_fault(queued->second.front(), "Transition not available");
      queued->second.erase(queued->second.begin());
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return answer;
}

HttpAnswer Device::configure(const std::string& body) {
  std::istringstream lines(body);
  std::lock_guard lock(mutex_);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line == "reset") {
      behaviour_ = Behaviour{};
      continue;
    }
    const auto equals = line.find('=');
    const auto name = line.substr(0, equals);
    const auto value = equals == std::string::npos ? std::string("true") : line.substr(equals + 1);
    // Position faults act on the running clock at once.
    if (name == "freeze-position") {
      clock_.freeze(value != "false" && value != "0");
      continue;
    }
    if (name == "jump-position") {
      try {
        clock_.jump(std::stoull(value) * 1000);
      } catch (const std::exception&) {
        return {400, "text/plain", "bad value for jump-position"};
      }
      continue;
    }
    std::optional<std::string> applied;
    try {
      applied = apply_behaviour(behaviour_, name, value);
    } catch (const std::exception&) {
      applied = "bad value for " + name;
    }
    if (!applied) return {400, "text/plain", "unknown setting " + name};
    if (!applied->empty()) return {400, "text/plain", *applied};
  }
  return {200, "text/plain", "ok"};
}

HttpAnswer Device::avtransport(const std::string& action, const std::map<std::string, std::string>& args) {
  std::unique_lock lock(mutex_);
  settle_locked();
  const auto arg = [&](const char* name) {
    const auto found = args.find(name);
    return found == args.end() ? std::string() : found->second;
  };
  if (action == "SetAVTransportURI") {
    if (arg("CurrentURI").empty()) return soap_fault(402, "Invalid Args");
    const bool was_playing = transport_.state == "PLAYING";
    start_track_locked(arg("CurrentURI"), arg("CurrentURIMetaData"));
    transport_.state = "STOPPED";
    if (was_playing) {
      transport_.state = "PLAYING";
      start_fetch_locked();
      begin_audible_locked(std::chrono::steady_clock::now());
    }
    if (behaviour_.never_load || behaviour_.load_time.count() > 0) {
      enter_transition_locked(transport_.state, behaviour_.load_time, behaviour_.never_load);
    }
    return soap_answer(kAvt, action, {});
  }
  if (action == "SetNextAVTransportURI" && config_.set_next) {
    transport_.next_uri = arg("NextURI");
    transport_.next_metadata = arg("NextURIMetaData");
    transport_.prefetch_started = false;
    prefetcher_.stop();
    return soap_answer(kAvt, action, {});
  }
  if (action == "Play") {
    if (transport_.uri.empty()) return soap_fault(701, "Transition not available");
    const auto arrived = std::chrono::steady_clock::now();
    log_instant_locked("play", transport_.uri, arrived);
    const bool was_playing = transport_.state == "PLAYING";
    if (!was_playing) {
      // Resuming from pause keeps the running fetch; otherwise the stream starts over.
      if (transport_.state != "PAUSED_PLAYBACK" || !fetcher_.active()) {
        fetcher_.stop();
        clock_.seek(0);
        start_fetch_locked();
        transport_.track_started = false;
      }
      // A pass between tracks ends here: the Play starts what is loaded.
      if (transport_.settles_to == "PLAYING") transport_.settles_to.clear();
      transport_.state = "PLAYING";
    }
    const std::string outcome = behaviour_.reject_play ? "STOPPED" : "PLAYING";
    if (behaviour_.never_play || behaviour_.wedge_plays > 0) {
      if (!behaviour_.never_play) --behaviour_.wedge_plays;
      clock_.pause();
      enter_transition_locked(outcome, {}, true);
    } else if (behaviour_.start_time.count() > 0) {
      clock_.pause();
      enter_transition_locked(outcome, behaviour_.start_time, false);
    } else if (behaviour_.reject_play) {
      fetcher_.stop();
      clock_.stop();
      transport_.state = outcome;
    } else if (!was_playing) {
      begin_audible_locked(arrived + behaviour_.start_latency);
    }
    return soap_answer(kAvt, action, {});
  }
  if (action == "Pause") {
    if (transport_.state != "PLAYING") return soap_fault(701, "Transition not available");
    clock_.pause();
    transport_.state = "PAUSED_PLAYBACK";
    return soap_answer(kAvt, action, {});
  }
  if (action == "Stop") {
    fetcher_.stop();
    prefetcher_.stop();
    clock_.stop();
    transport_.track_started = false;
    transport_.settles_to.clear();
    if (!transport_.uri.empty()) transport_.state = "STOPPED";
    return soap_answer(kAvt, action, {});
  }
  if (action == "Next") {
    if (transport_.next_uri.empty()) return soap_fault(711, "Illegal seek target");
    start_track_locked(std::exchange(transport_.next_uri, {}), std::exchange(transport_.next_metadata, {}));
    if (transport_.state == "PLAYING") {
      start_fetch_locked();
      begin_audible_locked(std::chrono::steady_clock::now());
    }
    return soap_answer(kAvt, action, {});
  }
  if (action == "Seek") {
    const auto target = parse_duration(arg("Target"));
    if (arg("Unit") != "REL_TIME" || !target) return soap_fault(710, "Seek mode not supported");
    const auto position = static_cast<std::uint64_t>(target->count());
    const bool fetching = fetcher_.active();
    clock_.seek(position);
    // The stream is fetched again from the target's byte offset.
    if (fetching && !transport_.uri.empty()) start_fetch_locked(clock_.byte_offset_for(position));
    return soap_answer(kAvt, action, {});
  }
  if (action == "GetTransportInfo") {
    return soap_answer(kAvt, action, {{"CurrentTransportState", transport_.state},
                                      {"CurrentTransportStatus", "OK"},
                                      {"CurrentSpeed", "1"}});
  }
  if (action == "GetPositionInfo") {
    const auto position = format_duration(std::chrono::milliseconds(clock_.position_ms()));
    const auto duration = format_duration(std::chrono::milliseconds(clock_.duration_ms().value_or(0)));
    return soap_answer(kAvt, action, {{"Track", transport_.uri.empty() ? "0" : "1"},
                                      {"TrackDuration", duration},
                                      {"TrackMetaData", transport_.metadata},
                                      {"TrackURI", transport_.uri},
                                      {"RelTime", position},
                                      {"AbsTime", position},
                                      {"RelCount", "2147483647"},
                                      {"AbsCount", "2147483647"}});
  }
  if (action == "GetMediaInfo") {
    return soap_answer(kAvt, action, {{"NrTracks", transport_.uri.empty() ? "0" : "1"},
                                      {"MediaDuration", "0:00:00"},
                                      {"CurrentURI", transport_.uri},
                                      {"CurrentURIMetaData", transport_.metadata},
                                      {"NextURI", transport_.next_uri},
                                      {"NextURIMetaData", transport_.next_metadata},
                                      {"PlayMedium", "NETWORK"},
                                      {"RecordMedium", "NOT_IMPLEMENTED"},
                                      {"WriteStatus", "NOT_IMPLEMENTED"}});
  }
  return soap_fault(401, "Invalid Action");
}

HttpAnswer Device::rendering_control(const std::string& action, const std::map<std::string, std::string>& args) {
  std::lock_guard lock(mutex_);
  const auto found = [&](const char* name) { return args.count(name) ? args.at(name) : std::string(); };
  try {
    if (pending_volume_ && std::chrono::steady_clock::now() >= pending_volume_at_) {
      volume_ = *std::exchange(pending_volume_, std::nullopt);
    }
    if (action == "GetVolume") {
      return soap_answer(kRc, action, {{"CurrentVolume", std::to_string(behaviour_.fixed_volume ? 0 : volume_)}});
    }
    if (action == "SetVolume") {
      const int desired = std::stoi(found("DesiredVolume"));
      if (desired < 0 || desired > 100) return soap_fault(402, "Invalid Args");
      if (behaviour_.volume_delay.count() > 0) {
        pending_volume_ = desired;
        pending_volume_at_ = std::chrono::steady_clock::now() + behaviour_.volume_delay;
      } else {
        volume_ = desired;
      }
      return soap_answer(kRc, action, {});
    }
    if (action == "GetMute") return soap_answer(kRc, action, {{"CurrentMute", mute_ ? "1" : "0"}});
    if (action == "SetMute") {
      const auto desired = found("DesiredMute");
      mute_ = desired == "1" || desired == "true";
      return soap_answer(kRc, action, {});
    }
  } catch (const std::exception&) {
    return soap_fault(402, "Invalid Args");
  }
  return soap_fault(401, "Invalid Action");
}

HttpAnswer Device::connection_manager(const std::string& action, const std::map<std::string, std::string>&) {
  if (action == "GetProtocolInfo") return soap_answer(kCm, action, {{"Source", ""}, {"Sink", join(config_.sink_protocols, ",")}});
  if (action == "GetCurrentConnectionIDs") return soap_answer(kCm, action, {{"ConnectionIDs", "0"}});
  if (action == "GetCurrentConnectionInfo") {
    return soap_answer(kCm, action, {{"RcsID", "0"}, {"AVTransportID", "0"}, {"ProtocolInfo", ""},
                                     {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"},
                                     {"Direction", "Input"}, {"Status", "OK"}});
  }
  return soap_fault(401, "Invalid Action");
}

HttpAnswer Device::openhome_volume(const std::string& action, const std::map<std::string, std::string>& args) {
  std::lock_guard lock(mutex_);
  if (action == "Volume") return soap_answer(kOhVolume, action, {{"Value", std::to_string(volume_)}});
  if (action == "SetVolume") {
    try {
      volume_ = std::stoi(args.count("Value") ? args.at("Value") : std::string());
    } catch (const std::exception&) {
      return soap_fault(402, "Invalid Args");
    }
    return soap_answer(kOhVolume, action, {});
  }
  return soap_fault(401, "Invalid Action");
}

}  // namespace corvane::fake_renderer
