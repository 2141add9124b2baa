#include "upnp/upnp_description.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/ascii.hpp"

namespace corvane::upnp_description {
namespace {

// ---- text helpers ------------------------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::optional<std::uint32_t> parse_character_reference(std::string_view body) {
  // body is what stands between "&#" and ";".
  unsigned base = 10;
  if (!body.empty() && body.front() == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty() || body.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : body) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * base + digit;
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// The predefined entities and character references only: a description cannot define
// entities of its own, so nothing can expand. A text with any other reference is skipped.
std::optional<std::string> unescape_text(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at];
    if (c != '&') {
      out += c;
      ++at;
      continue;
    }
    const auto end = raw.find(';', at);
    if (end == std::string_view::npos) return std::nullopt;
    const auto name = raw.substr(at + 1, end - at - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.starts_with('#')) {
      const auto code_point = parse_character_reference(name.substr(1));
      if (!code_point) return std::nullopt;
      append_utf8(out, *code_point);
    } else {
      return std::nullopt;
    }
    at = end + 1;
  }
  return out;
}

std::string_view local_name_of(std::string_view raw_name) {
  const auto colon = raw_name.rfind(':');
  return colon == std::string_view::npos ? raw_name : raw_name.substr(colon + 1);
}

// An optional leading '+', then decimal digits up to 4294967295; anything else is 0.
std::uint32_t parse_icon_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(value);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// ---- raw-text positions ------------------------------------------------------------------

// Where the start tag whose name begins at `name_offset` ends (the index just past its '>'),
// and whether it is an empty-element tag; nothing when the tag is cut off before `limit`.
struct StartTagEnd {
  std::size_t after;
  bool is_empty_element;
};

std::optional<StartTagEnd> find_start_tag_end(std::string_view text, std::size_t name_offset, std::size_t limit) {
  char quote = 0;
  for (std::size_t at = name_offset; at < std::min(limit, text.size()); ++at) {
    const char c = text[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return StartTagEnd{at + 1, at > name_offset && text[at - 1] == '/'};
    }
  }
  return std::nullopt;
}

// Complete end tags between `from` and `limit`, markup that cannot hold one skipped.
std::size_t count_end_tags(std::string_view text, std::size_t from, std::size_t limit) {
  limit = std::min(limit, text.size());
  std::size_t count = 0;
  std::size_t at = from;
  const auto skip_past = [&](std::string_view terminator) {
    const auto end = text.find(terminator, at);
    at = end == std::string_view::npos ? limit : end + terminator.size();
  };
  while (at < limit) {
    at = text.find('<', at);
    if (at == std::string_view::npos || at >= limit) break;
    const auto rest = text.substr(at);
    if (rest.starts_with("<!--")) skip_past("-->");
    else if (rest.starts_with("<![CDATA[")) skip_past("]]>");
    else if (rest.starts_with("<?")) skip_past("?>");
    else if (rest.starts_with("</")) {
      const auto close = text.find('>', at);
      if (close == std::string_view::npos || close >= limit) break;
      ++count;
      at = close + 1;
    } else {
      ++at;
    }
  }
  return count;
}

// ---- the reader --------------------------------------------------------------------------

struct ServiceKinds {
  bool avtransport = false;
  bool rendering_control = false;
  bool group_rendering_control = false;
  bool connection_manager = false;
  bool openhome_playlist = false;
};

ServiceKinds kinds_of(std::string_view type) {
  ServiceKinds kinds;
  kinds.avtransport = contains(type, "AVTransport");
  kinds.group_rendering_control = contains(type, "GroupRenderingControl");
  kinds.rendering_control = contains(type, "RenderingControl") && !kinds.group_rendering_control;
  kinds.connection_manager = contains(type, "ConnectionManager");
  kinds.openhome_playlist = contains(type, "av-openhome-org") && contains(type, "Playlist");
  return kinds;
}

void fill_if_empty(std::string& slot, std::string_view value) {
  if (slot.empty()) slot = value;
}

// Follows the document event by event (start, empty-element, text, end), as a pull reader
// would see it.
class TreeReader {
 public:
  bool stopped() const { return stopped_; }

  void on_start(std::string_view name) {
    if (name == "device") {
      if (devices_.size() == kMaxDevices) {
        stopped_ = true;
        return;
      }
      const auto index = devices_.size();
      devices_.emplace_back();
      if (!open_devices_.empty()) devices_[open_devices_.back().index].children.push_back(index);
      open_devices_.push_back(OpenDevice{index, {}});
    } else if (name == "service") {
      service_ = UpnpServiceEntry{};
    } else if (name == "icon") {
      inside_icon_ = true;
      pending_icon_url_.clear();
      pending_icon_width_ = 0;
      pending_icon_height_ = 0;
    }
    current_tag_ = name;
  }

  void on_empty_element(std::string_view name) { current_tag_ = name; }

  void on_text(std::string_view text) {
    if (service_) {
      if (current_tag_ == "SCPDURL") service_->scpd_url = text;
      else if (current_tag_ == "controlURL") service_->control_url = text;
      else if (current_tag_ == "serviceType") service_->service_type = text;
      else if (current_tag_ == "eventSubURL") service_->event_sub_url = text;
    }
    if (open_devices_.empty()) return;
    auto& open = open_devices_.back();
    auto& device = devices_[open.index];
    if (current_tag_ == "deviceType") {
      device.device_type = text;
    } else if (current_tag_ == "friendlyName") {
      fill_if_empty(device.friendly_name, text);
    } else if (current_tag_ == "manufacturer") {
      fill_if_empty(device.manufacturer, text);
    } else if (current_tag_ == "modelName") {
      fill_if_empty(device.model_name, text);
    } else if (current_tag_ == "UDN") {
      if (device.udn.empty()) device.udn = without_uuid_prefixes(text);
    } else if (current_tag_ == "url") {
      if (inside_icon_) pending_icon_url_ = text;
    } else if (current_tag_ == "width") {
      if (inside_icon_) pending_icon_width_ = parse_icon_size(text);
    } else if (current_tag_ == "height") {
      if (inside_icon_) pending_icon_height_ = parse_icon_size(text);
    } else if (current_tag_ == "serviceType") {
      open.kinds = kinds_of(text);
    } else if (current_tag_ == "controlURL") {
      const auto& kinds = open.kinds;
      std::string* slot = nullptr;
      if (kinds.avtransport && device.avtransport_control_url.empty()) slot = &device.avtransport_control_url;
      else if (kinds.openhome_playlist && device.openhome_playlist_control_url.empty()) slot = &device.openhome_playlist_control_url;
      else if (kinds.rendering_control && device.rendering_control_url.empty()) slot = &device.rendering_control_url;
      else if (kinds.group_rendering_control && device.group_rendering_control_url.empty()) slot = &device.group_rendering_control_url;
      else if (kinds.connection_manager && device.connection_manager_control_url.empty()) slot = &device.connection_manager_control_url;
      if (slot) *slot = text;
    }
  }

  void on_end(std::string_view name) {
    if (name == "icon") {
      if (inside_icon_ && !open_devices_.empty()) offer_icon(devices_[open_devices_.back().index]);
      inside_icon_ = false;
    } else if (name == "device") {
      if (!open_devices_.empty()) {
        const auto popped = open_devices_.back().index;
        open_devices_.pop_back();
        if (inside_icon_) offer_icon(devices_[popped]);
        inside_icon_ = false;
      }
    } else if (name == "service") {
      if (service_) finish_service();
    }
    current_tag_ = {};
  }

  std::optional<DeviceTree> result() && {
    if (devices_.empty()) return std::nullopt;
    return DeviceTree{std::move(devices_), std::move(services_)};
  }

 private:
  struct OpenDevice {
    std::size_t index;
    ServiceKinds kinds;
  };

  static std::string without_uuid_prefixes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      if (text.substr(at).starts_with("uuid:")) {
        at += 5;
      } else {
        out += text[at++];
      }
    }
    return out;
  }

  void offer_icon(UpnpDevice& device) const {
    if (!pending_icon_url_.empty() && pending_icon_width_ >= device.icon_width) {
      device.icon_width = pending_icon_width_;
      device.icon_height = pending_icon_height_;
      device.icon_url = pending_icon_url_;
    }
  }

  void finish_service() {
    auto entry = std::move(*service_);
    service_.reset();
    if (!open_devices_.empty()) {
      auto& device = devices_[open_devices_.back().index];
      const std::string_view type = entry.service_type;
      std::string* slot = nullptr;
      if (contains(type, "AVTransport")) slot = &device.avtransport_control_url;
      else if (contains(type, "av-openhome-org") && contains(type, "Playlist")) slot = &device.openhome_playlist_control_url;
      else if (contains(type, "GroupRenderingControl")) slot = &device.group_rendering_control_url;
      else if (contains(type, "RenderingControl")) slot = &device.rendering_control_url;
      else if (contains(type, "ConnectionManager")) slot = &device.connection_manager_control_url;
      if (slot && slot->empty()) *slot = entry.control_url;
    }
    services_.push_back(std::move(entry));
  }

  std::vector<UpnpDevice> devices_;
  std::vector<UpnpServiceEntry> services_;
  std::vector<OpenDevice> open_devices_;
  std::optional<UpnpServiceEntry> service_;
  // A slice of the document or a literal; lives as long as the parse.
  std::string_view current_tag_;
  bool inside_icon_ = false;
  bool stopped_ = false;
  std::string pending_icon_url_;
  std::uint32_t pending_icon_width_ = 0;
  std::uint32_t pending_icon_height_ = 0;
};

pugi::xml_node last_element_child(pugi::xml_node node) {
  for (auto child = node.last_child(); child; child = child.previous_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

// After a reading error the tree holds everything read before the fault, with the elements
// still open at that point along its last branch. Those get no end event, and an element
// whose start tag was cut off gets no event at all, as a pull reader would see it.
struct ErrorCut {
  std::unordered_set<const pugi::xml_node_struct*> unclosed;
  const pugi::xml_node_struct* cut_off = nullptr;
};

ErrorCut find_error_cut(std::string_view text, const pugi::xml_document& document, std::size_t error_offset) {
  ErrorCut cut;
  std::vector<pugi::xml_node> branch;
  for (auto node = last_element_child(document); node; node = last_element_child(node)) branch.push_back(node);
  if (branch.empty()) return cut;
  const auto last = branch.back();
  const auto tag_end = find_start_tag_end(text, static_cast<std::size_t>(last.offset_debug()), error_offset);
  if (!tag_end) {
    cut.cut_off = last.internal_object();
    branch.pop_back();
    for (const auto node : branch) cut.unclosed.insert(node.internal_object());
    return cut;
  }
  std::size_t closed = tag_end->is_empty_element ? 1 : 0;
  closed += count_end_tags(text, tag_end->after, error_offset);
  closed = std::min(closed, branch.size());
  for (std::size_t i = 0; i + closed < branch.size(); ++i) cut.unclosed.insert(branch[i].internal_object());
  return cut;
}

void walk(std::string_view text, const pugi::xml_document& document, const ErrorCut& cut, TreeReader& reader) {
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next_child;
    bool emits_end;
  };
  const auto is_unclosed = [&](pugi::xml_node node) { return cut.unclosed.contains(node.internal_object()); };
  std::vector<Frame> stack;
  stack.push_back(Frame{document, document.first_child(), false});
  while (!stack.empty()) {
    auto& frame = stack.back();
    const auto child = frame.next_child;
    if (!child) {
      if (frame.emits_end) reader.on_end(local_name_of(frame.node.name()));
      stack.pop_back();
      continue;
    }
    frame.next_child = child.next_sibling();
    if (child.type() == pugi::node_pcdata) {
      const auto trimmed = ascii::trim(child.value(), ascii::kBlankAndLineBreaks);
      if (trimmed.empty()) continue;
      if (const auto unescaped = unescape_text(trimmed)) reader.on_text(*unescaped);
      continue;
    }
    if (child.type() != pugi::node_element || child.internal_object() == cut.cut_off) continue;
    const auto name = local_name_of(child.name());
    const auto tag_end =
        find_start_tag_end(text, static_cast<std::size_t>(child.offset_debug()), text.size());
    if (tag_end && tag_end->is_empty_element) {
      reader.on_empty_element(name);
      continue;
    }
    reader.on_start(name);
    if (reader.stopped()) return;
    stack.push_back(Frame{child, child.first_child(), !is_unclosed(child)});
  }
}

bool is_playable(const UpnpDevice& device) {
  return !device.avtransport_control_url.empty() || !device.openhome_playlist_control_url.empty();
}

const std::string& non_empty_or(const std::string& preferred, const std::string& fallback) {
  return preferred.empty() ? fallback : preferred;
}

}  // namespace

std::string local_tag(std::string_view raw_name) {
  const auto local = local_name_of(raw_name);
  std::string out;
  out.reserve(local.size());
  for (std::size_t at = 0; at < local.size();) {
    const auto byte = static_cast<unsigned char>(local[at]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && at + length <= local.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      valid = (static_cast<unsigned char>(local[at + i]) & 0xC0) == 0x80;
    }
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid too.
      std::uint32_t code_point = byte & (0x7F >> length);
      for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (local[at + i] & 0x3F);
      static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code_point >= kMinimum[length] && code_point <= 0x10FFFF && !(code_point >= 0xD800 && code_point <= 0xDFFF);
    }
    if (valid) {
      out.append(local.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return out;
}

std::optional<DeviceTree> parse_device_tree(std::string_view text) {
  if (text.size() > kMaxDescriptionBytes) return std::nullopt;
  // A document without this byte sequence cannot hold a device start tag; skipping the
  // parse keeps non-XML answers (HTML error pages, JSON) cheap.
  if (text.find("device") == std::string_view::npos) return std::nullopt;
  pugi::xml_document document;
  // Minimal mode: no DTD, no entity processing (done above, predefined entities only), no
  // CDATA, comments or processing instructions in the tree, white-space-only text dropped.
  const auto outcome = document.load_buffer(text.data(), text.size(), pugi::parse_minimal, pugi::encoding_utf8);
  ErrorCut cut;
  if (outcome.status != pugi::status_ok) {
    cut = find_error_cut(text, document, static_cast<std::size_t>(std::max<std::ptrdiff_t>(outcome.offset, 0)));
  }
  TreeReader reader;
  walk(text, document, cut, reader);
  return std::move(reader).result();
}

std::size_t best_device_index(const std::vector<UpnpDevice>& devices, std::size_t start) {
  if (start >= devices.size()) return start;
  // Children always have higher indices than their parent, so one backward pass tells for
  // every device whether anything at or below it plays. The descent below is then linear,
  // whatever a hostile document nests.
  std::vector<char> plays_below(devices.size(), 0);
  for (std::size_t index = devices.size(); index-- > start;) {
    bool plays = is_playable(devices[index]);
    for (const auto child : devices[index].children) {
      if (child > index && child < devices.size() && plays_below[child]) plays = true;
    }
    plays_below[index] = plays;
  }
  std::size_t current = start;
  while (!is_playable(devices[current])) {
    std::optional<std::size_t> next;
    for (const auto child : devices[current].children) {
      if (child > current && child < devices.size() && plays_below[child] &&
          contains(devices[child].device_type, "MediaRenderer")) {
        next = child;
        break;
      }
    }
    if (!next) {
      for (const auto child : devices[current].children) {
        if (child > current && child < devices.size() && plays_below[child]) {
          next = child;
          break;
        }
      }
    }
    if (!next) return current;
    current = *next;
  }
  return current;
}

std::optional<ParsedUpnpDescription> parse_upnp_description(std::string_view text) {
  const auto tree = parse_device_tree(text);
  if (!tree) return std::nullopt;
  const auto& devices = tree->devices;
  const auto& best = devices[best_device_index(devices, 0)];
  const auto& root = devices[0];

  ParsedUpnpDescription parsed;
  const auto first_non_empty = [&](std::string UpnpDevice::*field) {
    for (const auto& device : devices) {
      if (!(device.*field).empty()) return device.*field;
    }
    return std::string();
  };
  parsed.avtransport_control_url = first_non_empty(&UpnpDevice::avtransport_control_url);
  parsed.rendering_control_url = first_non_empty(&UpnpDevice::rendering_control_url);
  parsed.group_rendering_control_url = first_non_empty(&UpnpDevice::group_rendering_control_url);
  parsed.connection_manager_control_url = first_non_empty(&UpnpDevice::connection_manager_control_url);
  parsed.openhome_playlist_control_url = first_non_empty(&UpnpDevice::openhome_playlist_control_url);
  parsed.friendly_name = non_empty_or(best.friendly_name, root.friendly_name);
  parsed.udn = non_empty_or(best.udn, root.udn);
  parsed.manufacturer = non_empty_or(best.manufacturer, root.manufacturer);
  parsed.model_name = non_empty_or(best.model_name, root.model_name);
  parsed.icon_url = non_empty_or(best.icon_url, root.icon_url);
  parsed.icon_width = std::max(best.icon_width, root.icon_width);
  parsed.icon_height = best.icon_url.empty() ? root.icon_height : best.icon_height;

  std::vector<oh_detect::ServiceTriple> triples;
  triples.reserve(tree->services.size());
  for (const auto& service : tree->services) {
    triples.emplace_back(service.service_type, service.control_url, service.event_sub_url);
  }
  parsed.openhome_services = oh_detect::build_openhome_services(triples);
  parsed.has_avtransport = !parsed.avtransport_control_url.empty() ||
                           std::any_of(tree->services.begin(), tree->services.end(), [](const auto& service) {
                             return contains(service.service_type, "AVTransport");
                           });
  if (parsed.openhome_playlist_control_url.empty() && parsed.openhome_services.playlist) {
    parsed.openhome_playlist_control_url = parsed.openhome_services.playlist->control_url;
  }
  return parsed;
}

std::vector<oh_detect::ServiceTriple> parse_document_services(std::string_view text) {
  std::vector<oh_detect::ServiceTriple> triples;
  const auto tree = parse_device_tree(text);
  if (!tree) return triples;
  for (const auto& service : tree->services) {
    triples.emplace_back(service.service_type, service.control_url, service.event_sub_url);
  }
  return triples;
}

std::string avtransport_scpd_relative_url(std::string_view text) {
  const auto tree = parse_device_tree(text);
  if (!tree) return {};
  for (const auto& service : tree->services) {
    if (contains(service.service_type, "AVTransport")) return service.scpd_url;
  }
  return {};
}

std::optional<std::string> sonos_bonded_satellite_friendly_name(std::string_view text) {
  const auto tree = parse_device_tree(text);
  if (!tree) return std::nullopt;
  const auto& devices = tree->devices;
  if (!contains(devices[0].device_type, "ZonePlayer")) return std::nullopt;
  const bool has_renderer = std::any_of(devices.begin() + 1, devices.end(), [](const UpnpDevice& device) {
    return contains(device.device_type, "MediaRenderer");
  });
  if (!has_renderer) return std::nullopt;
  if (std::any_of(devices.begin(), devices.end(), is_playable)) return std::nullopt;
  const auto name = ascii::trim(devices[0].friendly_name, ascii::kBlankAndLineBreaks);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace corvane::upnp_description
