#pragma once
// How outside answers are matched to the catalogue: name normalisation and scores, the choice
// of release, artist and catalogue album, query escaping, and the small readers of reply fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::local_library::enrichment {

using Scored = std::pair<nlohmann::json, std::uint32_t>;

std::string normalize_name(std::string_view text);
// 0, 80, 92 or 100.
std::uint32_t score_name_match(std::string_view a, std::string_view b);
// ⌊55·title/100⌋ + ⌊45·artist/100⌋.
std::uint32_t combined_score(std::uint32_t title_score, std::uint32_t artist_score);

std::string escape_lucene(std::string_view text);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);
std::optional<std::int32_t> year_from_release_date(const std::optional<std::string>& date);

std::vector<nlohmann::json> extract_result_array(const nlohmann::json* value, std::string_view entity);
std::uint32_t release_artist_score(const nlohmann::json& release, std::string_view album_artist);
std::optional<Scored> best_album_match(std::string_view title, std::string_view artist,
                                       const std::vector<nlohmann::json>& releases);
std::optional<Scored> best_artist_match(std::string_view name, const std::vector<nlohmann::json>& candidates);

std::vector<nlohmann::json> extract_qobuz_album_items(const nlohmann::json& reply);
std::uint32_t qobuz_artist_score(const nlohmann::json& item, std::string_view album_artist);
std::optional<Scored> best_qobuz_album_match(std::string_view title, std::string_view artist,
                                             const std::vector<nlohmann::json>& items);

bool wiki_description_is_musician(std::string_view description);
// The trimmed name with spaces as "_", percent-encoded.
std::string wiki_title(std::string_view name);

}  // namespace corvane::local_library::enrichment
