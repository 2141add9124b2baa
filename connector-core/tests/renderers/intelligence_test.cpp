#include "renderers/intelligence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tiny_http_server.hpp"

namespace corvane::intelligence {
namespace {

std::string description_answer(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(DeviceGuidance, documents_read_as_the_catalogue_writes_them) {
  struct Case {
    const char* document;
    std::optional<IntelligenceGuidance> expected;
  };
  const std::vector<Case> cases = {
      {R"({"match":"unknown"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"match":5})", std::nullopt},
      {R"({"match":"certified"})", std::nullopt},
      {R"({"match":"certified","device":{"transport_type":"openhome"}})",
       IntelligenceGuidance{"certified", "openhome", std::nullopt, true, std::nullopt}},
      {R"({"match":"certified","device":{"transport_type":"upnp","discovery_method":"sood","uses_stop_for_pause":true}})",
       IntelligenceGuidance{"certified", "upnp", "sood", true, true}},
      {R"({"match":"fuzzy"})", IntelligenceGuidance{"fuzzy", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      // The hint's wrong type falls back to the guess.
      {R"({"match":"partial","hints":{"suggested_transport":5},"intelligence":{"corvane_transport_guess":"upnp"}})",
       IntelligenceGuidance{"partial", "upnp", std::nullopt, std::nullopt, std::nullopt}},
      // With hints present, "intelligence" is not a hint source.
      {R"({"match":"partial","hints":{},"intelligence":{"suggested_transport":"upnp"}})",
       IntelligenceGuidance{"partial", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"match":"partial","intelligence":{"suggested_transport":"openhome","proxy_likely":false}})",
       IntelligenceGuidance{"partial", "openhome", std::nullopt, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guidance_from_document(nlohmann::json::parse(c.document)), c.expected) << c.document;
  }
  EXPECT_EQ(percent_encode("Living Room & Co"), "Living%20Room%20%26%20Co");
  EXPECT_EQ(percent_encode("a-b.c_d~\xc3\xa9"), "a-b.c_d~%C3%A9");
}

TEST(DeviceGuidance, applying_only_ever_switches_stop_for_pause_on) {
  renderer::Renderer r;
  r.uses_stop_for_pause = true;
  apply_guidance_to_renderer(r, {"partial", "upnp", std::nullopt, std::nullopt, false});
  EXPECT_TRUE(r.uses_stop_for_pause);
  EXPECT_EQ(r.intelligence_match, "partial");
  EXPECT_EQ(r.intelligence_transport, "upnp");
  apply_guidance_to_renderer(r, {"certified", std::nullopt, std::nullopt, true, std::nullopt});
  EXPECT_FALSE(r.intelligence_transport);
  renderer::Renderer other;
  apply_guidance_to_renderer(other, {"certified", "upnp", std::nullopt, true, true});
  EXPECT_TRUE(other.uses_stop_for_pause);
}

TEST(DeviceGuidance, definite_answers_are_cached_and_failures_are_asked_again_after_the_back_off) {
  std::string mode = "unknown";
  std::string last_path;
  testing::TinyHttpServer backend([&](const std::string& path) -> std::optional<std::string> {
    last_path = path;
    if (mode == "html") return description_answer("text/html", "<html>down</html>");
    if (mode == "upnp") return description_answer("application/json", R"({"match":"partial","hints":{"suggested_transport":"upnp"}})");
    return description_answer("application/json", R"({"match":"unknown"})");
  });
  ASSERT_TRUE(backend.listening());
  QueryOptions options;
  options.origin = "http://127.0.0.1:" + std::to_string(backend.port());
  auto cache = new_intelligence_cache();
  renderer::Renderer den;
  den.ip = "10.0.0.41";
  den.name = "Living Room & Co";
  den.manufacturer = "Maker";
  den.model = "M 1";

  EXPECT_FALSE(query_intelligence(den, cache, options));
  EXPECT_EQ(last_path, "/api/devices/match?manufacturer=Maker&model=M%201&name=Living%20Room%20%26%20Co");
  mode = "upnp";
  EXPECT_FALSE(query_intelligence(den, cache, options)) << "a negative answer is served from the cache";
  EXPECT_EQ(backend.requests(), 1);

  // A failure on the way is not an answer: not cached, and not asked again during the back-off.
  renderer::Renderer kitchen = den;
  kitchen.ip = "10.0.0.42";
  mode = "html";
  options.retry_after = std::chrono::hours(1);
  EXPECT_FALSE(query_intelligence(kitchen, cache, options));
  EXPECT_FALSE(query_intelligence(kitchen, cache, options));
  EXPECT_EQ(backend.requests(), 2);
  EXPECT_FALSE(cache->answers.lock()->contains("10.0.0.42"));
  EXPECT_FALSE(query_intelligence(kitchen, new_intelligence_cache(), options)) << "another cache has no back-off";
  EXPECT_EQ(backend.requests(), 3);

  renderer::Renderer study = den;
  study.ip = "10.0.0.43";
  options.retry_after = std::chrono::milliseconds(0);
  EXPECT_FALSE(query_intelligence(study, cache, options));
  mode = "upnp";
  const auto guidance = query_intelligence(study, cache, options);
  ASSERT_TRUE(guidance);
  EXPECT_EQ(guidance->suggested_transport, "upnp");
  EXPECT_EQ(query_intelligence(study, cache, options), guidance);
  EXPECT_EQ(backend.requests(), 5);
}

}  // namespace
}  // namespace corvane::intelligence
