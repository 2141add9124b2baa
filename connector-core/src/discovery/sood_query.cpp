#include "discovery/sood_query.hpp"

#include <string_view>

#include "common/random.hpp"

namespace corvane::raat {
namespace {

constexpr std::string_view kRaatServiceId = "5e2042ad-9bc5-4508-be92-ff68f19bdc93";

void append_property(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size() & 0xff));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::vector<std::uint8_t> build_sood_query() {
  std::vector<std::uint8_t> query = {'S', 'O', 'O', 'D', 0x02, 'Q'};
  append_property(query, "service_id", kRaatServiceId);
  append_property(query, "_tid", random::uuid_v4_text());
  return query;
}

}  // namespace corvane::raat
