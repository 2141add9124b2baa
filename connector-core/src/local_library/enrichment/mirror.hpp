#pragma once
// The metadata mirror's search, shared by the album and artist jobs, with its failure streak.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "local_library/enrichment/sources_http.hpp"

namespace corvane::local::interactive {
struct InteractiveMode;
}

namespace corvane::local_library::enrichment {

// The result objects of one search (possibly none) asked through `access`, or the failure
// text; the stopped error when `stop` came during the request gap (stretched while `user` works
// in the web view).
Result<std::vector<nlohmann::json>> mirror_search(local::interactive::InteractiveMode& user, std::string_view entity,
                                                  std::string_view query, std::uint32_t limit,
                                                  const SourceAccess& access, const std::stop_token& stop);
// Reads a mirror reply body: the result list, or the failure ("mirror JSON: ...", the reply's
// own "error", "mirror search failed").
Result<std::vector<nlohmann::json>> read_mirror_reply(std::string_view body, std::string_view entity);
void record_mirror_failure(std::string_view detail);

// release:"title" AND artist:"artist", both escaped.
std::string album_lucene_query(std::string_view title, std::string_view artist);

}  // namespace corvane::local_library::enrichment
