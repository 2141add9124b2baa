#include "upnp/protocol_info.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "common/ascii.hpp"
#include "lib/icu/unicode_text.hpp"

namespace corvane::renderer_capabilities {
namespace {

constexpr std::string_view kDsdMimes[] = {"audio/dsd",   "audio/dsf",   "audio/dff",         "audio/x-dsd",
                                          "audio/x-dsf", "audio/x-dff", "application/x-dsf", "application/x-dff"};

struct EquivalenceGroup {
  std::vector<std::string_view> inputs;
  std::vector<std::string_view> equivalents;
};

const std::vector<EquivalenceGroup>& equivalence_table() {
  static const std::vector<EquivalenceGroup> table = {
      {{"audio/wav", "audio/x-wav"}, {"audio/wav", "audio/x-wav"}},
      {{"audio/mp4", "audio/x-m4a", "audio/mp4a-latm"}, {"audio/mp4", "audio/x-m4a", "audio/mp4a-latm"}},
      {{"audio/mpeg", "audio/mp3"}, {"audio/mpeg", "audio/mp3"}},
      {{"audio/flac", "audio/x-flac"}, {"audio/flac", "audio/x-flac"}},
      {{"audio/aiff", "audio/x-aiff"}, {"audio/aiff", "audio/x-aiff"}},
      {{"audio/dsf", "audio/dsd", "audio/x-dsf", "audio/x-dsd", "application/x-dsf"},
       {"application/x-dsf", "audio/dsf", "audio/x-dsf", "audio/dsd", "audio/x-dsd"}},
      {{"audio/dff", "audio/x-dff", "application/x-dff"},
       {"application/x-dff", "audio/dff", "audio/x-dff", "audio/x-dsd"}},
  };
  return table;
}

// Renderers pad entries with any Unicode white space, no-break spaces included.
std::string_view trim(std::string_view text) { return icu::trim_white_space(text); }

// Splits at `separator` into at most `limit` pieces; the last keeps further separators.
std::vector<std::string_view> split_limited(std::string_view text, char separator, size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

template <typename Number>
void read_unsigned(std::string_view text, std::optional<Number>& field) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return;
  field = value;
}

}  // namespace

RendererCapabilities parse_protocol_info(const std::vector<std::string>& sink_protocols) {
  RendererCapabilities result;
  result.entries.reserve(sink_protocols.size());
  for (const auto& text : sink_protocols) {
    const auto entry_text = trim(text);
    if (entry_text.empty()) continue;
    const auto fields = split_limited(entry_text, ':', 4);
    if (fields.size() < 3) continue;
    RendererCapability entry;
    entry.raw = std::string(entry_text);
    entry.protocol = std::string(trim(fields[0]));
    entry.network = std::string(trim(fields[1]));
    entry.mime = std::string(trim(fields[2]));
    const std::string_view parameters = fields.size() == 4 ? trim(fields[3]) : std::string_view("*");
    if (!parameters.empty() && parameters != "*") {
      for (auto piece : split_limited(parameters, ';', std::numeric_limits<size_t>::max())) {
        piece = trim(piece);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        const auto key = trim(piece.substr(0, equals));
        const auto value = equals == std::string_view::npos ? std::string_view() : trim(piece.substr(equals + 1));
        if (value.empty()) continue;
        if (key == "DLNA.ORG_PN") {
          entry.dlna_pn = std::string(value);
        } else if (key == "DLNA.ORG_FLAGS") {
          entry.dlna_flags = std::string(value);
        } else if (key == "rate") {
          read_unsigned(value, entry.rate);
        } else if (key == "channels") {
          read_unsigned(value, entry.channels);
        } else if (key == "bitsPerSample") {
          read_unsigned(value, entry.bits_per_sample);
        }
      }
    }
    result.entries.push_back(std::move(entry));
  }
  for (const auto& entry : result.entries) {
    result.mime_types.push_back(entry.mime);
    if (entry.dlna_pn) result.dlna_profiles.push_back(*entry.dlna_pn);
    if (is_dsd_mime(entry.mime)) result.advertises_native_dsd = true;
  }
  for (auto* list : {&result.mime_types, &result.dlna_profiles}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return result;
}

bool is_dsd_mime(std::string_view mime) {
  return std::any_of(std::begin(kDsdMimes), std::end(kDsdMimes),
                     [&](std::string_view dsd) { return ascii::iequals(mime, dsd); });
}

bool is_dsd_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  return ascii::iequals(extension, "dsf") || ascii::iequals(extension, "dff");
}

std::vector<std::string_view> codec_equivalents(std::string_view mime) {
  for (const auto& group : equivalence_table()) {
    if (std::find(group.inputs.begin(), group.inputs.end(), mime) != group.inputs.end()) return group.equivalents;
  }
  return {};
}

std::vector<std::string_view> synonyms_for(std::string_view mime) {
  const auto equivalents = codec_equivalents(mime);
  if (equivalents.empty()) return {};
  std::vector<std::string_view> synonyms;
  for (auto candidate : equivalents) {
    if (candidate == mime) synonyms.insert(synonyms.begin(), candidate);
    else synonyms.push_back(candidate);
  }
  return synonyms;
}

std::optional<std::pair<const RendererCapability*, std::string_view>> pick_for_mime(
    const RendererCapabilities& capabilities, std::string_view mime) {
  for (auto synonym : synonyms_for(mime)) {
    for (const auto& entry : capabilities.entries) {
      if (ascii::iequals(entry.mime, synonym)) return std::pair{&entry, synonym};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> pick_protocol_info(
    std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
    const std::vector<std::string>& sink_protocols) {
  if (capabilities) {
    if (auto picked = pick_for_mime(*capabilities, mime)) {
      return std::pair{std::string(picked->second), picked->first->raw};
    }
  }
  for (auto synonym : synonyms_for(mime)) {
    for (const auto& raw : sink_protocols) {
      const auto pieces = split_limited(raw, ':', 4);
      if (pieces.size() >= 3 && ascii::iequals(pieces[2], synonym)) {
        return std::pair{std::string(synonym), raw};
      }
    }
  }
  return std::nullopt;
}

bool renderer_supports_mime(std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
                            const std::vector<std::string>& sink_protocols) {
  return pick_protocol_info(mime, capabilities, sink_protocols).has_value();
}

std::size_t renderer_supported_mime_count(const std::optional<RendererCapabilities>& capabilities,
                                          const std::vector<std::string>& sink_protocols) {
  if (capabilities && !capabilities->mime_types.empty()) return capabilities->mime_types.size();
  std::vector<std::string_view> distinct;
  for (const auto& raw : sink_protocols) {
    const auto pieces = split_limited(raw, ':', 4);
    if (pieces.size() >= 3 && !pieces[2].empty() &&
        std::find(distinct.begin(), distinct.end(), pieces[2]) == distinct.end()) {
      distinct.push_back(pieces[2]);
    }
  }
  return distinct.size();
}

}  // namespace corvane::renderer_capabilities
