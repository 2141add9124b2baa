#include "local_library/enrichment/mirror.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/json.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/matching.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/sources_http.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
void record_mirror_failure(std::string_view detail) {
  const MirrorFailureNote note = note_mirror_failure();
  if (!note.log_due) return;
  CORVANE_LOG_WARN(kTarget, "[enrichment] mirror failure streak={} backoff_ms={} detail={}", note.streak,
                   mirror_backoff(mirror_failure_streak()).count(), detail);
}

Result<std::vector<nlohmann::json>> read_mirror_reply(std::string_view body, std::string_view entity) {
  auto parsed = json::parse_strict(body, kMaxJsonBodyBytes);
  if (!parsed) return Error("mirror JSON: " + parsed.error().message);
  if (!parsed->is_object()) return Error("mirror JSON: the reply is not an object");
  const nlohmann::json& reply = *parsed;
  bool success = true;
  if (auto flag = reply.find("success"); flag != reply.end() && !flag->is_null()) {
    if (!flag->is_boolean()) return Error("mirror JSON: \"success\" is not a boolean");
    success = flag->get<bool>();
  }
  std::optional<std::string> error;
  if (auto text = reply.find("error"); text != reply.end() && !text->is_null()) {
    if (!text->is_string()) return Error("mirror JSON: \"error\" is not a string");
    error = text->get<std::string>();
  }
  if (!success) return Error(error.value_or("mirror search failed"));
  for (const char* key : {"results", "artists", "releases"}) {
    auto found = reply.find(key);
    if (found != reply.end() && !found->is_null()) return extract_result_array(&*found, entity);
  }
  return std::vector<nlohmann::json>();
}

Result<std::vector<nlohmann::json>> mirror_search(local::interactive::InteractiveMode& user, std::string_view entity,
                                                  std::string_view query, std::uint32_t limit,
                                                  const SourceAccess& access, const std::stop_token& stop) {
  // A stop is not the mirror's failure: the streak stays as it was.
  if (auto released = throttle_enrichment(user, stop); !released) return std::move(released).error();
  SourceRequest request;
  request.url = fmt::format("{}/{}?query={}&limit={}", source_endpoints().mirror_search_base, entity,
                            percent_encode(query), limit);
  request.headers.push_back({"User-Agent", std::string(kMirrorUserAgent)});
  auto failed = [](std::string text) -> Result<std::vector<nlohmann::json>> {
    record_mirror_failure(text);
    return Error(std::move(text));
  };
  auto response = send_source_request(request, access, stop);
  if (!response && is_stopped(response.error())) return std::move(response).error();
  if (!response) return failed("mirror request: " + response.error().message);
  if (response->status == 429 || (response->status == 503 && response->retry_after)) note_rate_limited(response->retry_after);
  if (!response->is_success()) return failed("mirror HTTP " + response->status_text());
  auto results = read_mirror_reply(response->body, entity);
  if (!results) return failed(results.error().message);
  clear_mirror_failure_streak();
  return results;
}

std::string album_lucene_query(std::string_view title, std::string_view artist) {
  return fmt::format("release:\"{}\" AND artist:\"{}\"", escape_lucene(title), escape_lucene(artist));
}

}  // namespace corvane::local_library::enrichment
