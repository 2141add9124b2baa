#include "local_library/enrichment/matching.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lib/icu/unicode_text.hpp"
#include "local_library/enrichment/enrichment.hpp"

namespace corvane::local_library::enrichment {
namespace {

std::string trimmed_string(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto found = value.find(std::string(key));
  if (found == value.end() || !found->is_string()) return {};
  return std::string(icu::trim_white_space(found->get_ref<const std::string&>()));
}

template <typename Score>
std::optional<Scored> best_of(const std::vector<nlohmann::json>& candidates, Score score) {
  std::optional<Scored> best;
  for (const auto& candidate : candidates) {
    const std::uint32_t value = score(candidate);
    if (!best || value >= best->second) best = Scored{candidate, value};
  }
  if (!best || best->second == 0) return std::nullopt;
  return best;
}

}  // namespace

std::string normalize_name(std::string_view text) {
  std::string lowered = icu::to_lower(text);
  if (lowered.starts_with("the ")) lowered.erase(0, 4);
  std::string kept;
  kept.reserve(lowered.size());
  for (const char c : lowered) {
    if (c == '\'' || c == '`' || c == '-' || c == '.') continue;
    kept.push_back(c);
  }
  return icu::collapse_white_space(kept);
}

std::uint32_t score_name_match(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  const std::string na = normalize_name(a);
  const std::string nb = normalize_name(b);
  if (na == nb) return 100;
  if (na.find(nb) != std::string::npos || nb.find(na) != std::string::npos) {
    const double shorter = static_cast<double>(std::min(na.size(), nb.size()));
    const double longer = static_cast<double>(std::max(na.size(), nb.size()));
    return shorter / longer > 0.7 ? 92 : 80;
  }
  return 0;
}

std::uint32_t combined_score(std::uint32_t title_score, std::uint32_t artist_score) {
  return 55 * title_score / 100 + 45 * artist_score / 100;
}

std::string escape_lucene(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                            byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::optional<std::int32_t> year_from_release_date(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::string_view text = icu::trim_white_space(*date);
  if (text.size() < 4) return std::nullopt;
  std::int32_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return year;
}

std::vector<nlohmann::json> extract_result_array(const nlohmann::json* value, std::string_view entity) {
  if (value == nullptr) return {};
  if (value->is_array()) return value->get<std::vector<nlohmann::json>>();
  if (!value->is_object()) return {};
  for (const std::string_view key : {entity, std::string_view("artists"), std::string_view("releases"),
                                     std::string_view("release-groups"), std::string_view("results")}) {
    auto found = value->find(std::string(key));
    if (found != value->end() && found->is_array()) return found->get<std::vector<nlohmann::json>>();
  }
  return {};
}

std::uint32_t release_artist_score(const nlohmann::json& release, std::string_view album_artist) {
  if (!release.is_object()) return 0;
  auto credits = release.find("artist-credit");
  if (credits == release.end()) credits = release.find("artist_credit");
  if (credits == release.end() || !credits->is_array() || credits->empty()) return 0;
  std::uint32_t best = 0;
  for (const auto& credit : *credits) {
    std::string credited;
    if (credit.is_object()) {
      if (auto artist = credit.find("artist"); artist != credit.end()) credited = json_str(*artist, {"name"}).value_or("");
    }
    const std::string own = trimmed_string(credit, "name");
    if (credited.empty()) credited = own;
    best = std::max(best, score_name_match(album_artist, credited));
    if (!own.empty()) best = std::max(best, score_name_match(album_artist, own));
  }
  return best;
}

std::optional<Scored> best_album_match(std::string_view title, std::string_view artist,
                                       const std::vector<nlohmann::json>& releases) {
  return best_of(releases, [&](const nlohmann::json& release) {
    return combined_score(score_name_match(title, trimmed_string(release, "title")),
                          release_artist_score(release, artist));
  });
}

std::optional<Scored> best_artist_match(std::string_view name, const std::vector<nlohmann::json>& candidates) {
  return best_of(candidates,
                 [&](const nlohmann::json& candidate) { return score_name_match(name, trimmed_string(candidate, "name")); });
}

std::vector<nlohmann::json> extract_qobuz_album_items(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto albums = reply.find("albums");
  if (albums == reply.end()) return {};
  if (albums->is_array()) return albums->get<std::vector<nlohmann::json>>();
  if (albums->is_object()) {
    auto items = albums->find("items");
    if (items != albums->end() && items->is_array()) return items->get<std::vector<nlohmann::json>>();
  }
  return {};
}

std::uint32_t qobuz_artist_score(const nlohmann::json& item, std::string_view album_artist) {
  if (!item.is_object()) return 0;
  if (auto artist = item.find("artist"); artist != item.end()) {
    if (auto name = json_str(*artist, {"name"})) return score_name_match(album_artist, *name);
  }
  auto artists = item.find("artists");
  if (artists == item.end() || !artists->is_array() || artists->empty()) return 0;
  std::uint32_t best = 0;
  for (const auto& element : *artists) {
    if (auto name = json_str(element, {"name"})) best = std::max(best, score_name_match(album_artist, *name));
  }
  return best;
}

std::optional<Scored> best_qobuz_album_match(std::string_view title, std::string_view artist,
                                             const std::vector<nlohmann::json>& items) {
  return best_of(items, [&](const nlohmann::json& item) {
    return combined_score(score_name_match(title, trimmed_string(item, "title")), qobuz_artist_score(item, artist));
  });
}

bool wiki_description_is_musician(std::string_view description) {
  static constexpr std::string_view kWords[] = {
      "musician", "band",       "singer", "composer",        "guitarist",         "drummer",
      "pianist",  "orchestra",  "rapper", "vocalist",        "songwriter",        "dj",
      "record producer", "singer-songwriter", "musical group", "rock group", "pop group"};
  if (description.empty()) return false;
  const std::string lowered = icu::to_lower(description);
  for (const std::string_view word : kWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string wiki_title(std::string_view name) {
  std::string title(icu::trim_white_space(name));
  for (char& c : title) {
    if (c == ' ') c = '_';
  }
  return percent_encode(title);
}

}  // namespace corvane::local_library::enrichment
