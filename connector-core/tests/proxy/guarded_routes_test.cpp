#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/catalog_api.hpp"
#include "proxy/guarded_routes.hpp"
#include "proxy/port_state.hpp"
#include "proxy/routes.hpp"
#include "state/machine_id.hpp"
#include "support/log_test_support.hpp"

namespace corvane::proxy {
namespace {

using nlohmann::json;

const Peer kLoopback{"127.0.0.1", 50000};
const Peer kLanPeer{"192.168.1.20", 50000};
constexpr const char* kToken = "good-token";

// The desktop application's proxy: the invoke route and a session token exist.
struct GuardedProxy {
  std::vector<std::string> ran;
  ProxyContext context;

  explicit GuardedProxy(bool desktop_app) {
    context.providers.allowed_cors_origin = [](std::optional<std::string_view> origin) -> std::optional<std::string> {
      if (origin && *origin == "corvane-app://localhost") return std::string(*origin);
      return std::nullopt;
    };
    context.providers.retry_scan_skip = [this](std::int64_t id) -> Result<json> {
      ran.push_back("retry:" + std::to_string(id));
      return json{{"retried", id}};
    };
    context.providers.retry_all_scan_skips = [this]() -> Result<json> {
      ran.push_back("retry-all");
      return fail("scan running");
    };
    context.providers.evict_enrichment_covers = [this](bool dry_run) -> Result<json> {
      ran.push_back(dry_run ? "evict:dry" : "evict");
      return json{{"success", true}};
    };
    if (!desktop_app) return;
    context.providers.session_token_valid = [](std::string_view token) { return token == kToken; };
    context.providers.invoke_transport = [this](std::string_view command, const json& args) {
      ran.push_back(std::string(command) + ":" + args.dump());
      return std::pair<std::uint16_t, std::string>{200, R"({"ok":true,"result":null})"};
    };
  }

  Reply send(const std::string& method, const std::string& target, const std::string& headers,
             const std::string& body, const Peer& peer = kLoopback) {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    Reply reply = handle_request(context, parse_request(head, body), peer);
    return reply.deferred ? reply.deferred() : reply;
  }
};

std::string status_line(const Reply& reply) { return reply.head.substr(0, reply.head.find("\r\n")); }
std::string bearer(const char* token) { return std::string("Authorization: Bearer ") + token + "\r\n"; }

TEST(GuardedProxyRoutes, the_guard_takes_loopback_and_the_session_token_only) {
  struct Case {
    std::string target;
    std::string headers;
    Peer peer;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/transport/invoke", bearer(kToken), kLanPeer, "HTTP/1.1 403 Forbidden", R"({"error":"loopback only"})"},
      {"/api/transport/invoke", "", kLoopback, "HTTP/1.1 401 Unauthorized",
       R"({"error":"missing bearer token","ok":false})"},
      {"/api/transport/invoke", bearer("other"), kLoopback, "HTTP/1.1 401 Unauthorized",
       R"({"error":"invalid bearer token","ok":false})"},
      {"/api/catalog/scan-skips/retry?skip_id=4", "", kLoopback, "HTTP/1.1 401 Unauthorized",
       R"({"error":"missing bearer token","ok":false})"},
      {"/api/catalog/scan-skips/retry-all", bearer(kToken), kLanPeer, "HTTP/1.1 403 Forbidden",
       R"({"error":"loopback only"})"},
      {"/api/local-library/evict-enrichment-covers", bearer("other"), Peer{"::ffff:127.0.0.1", 1},
       "HTTP/1.1 401 Unauthorized", R"({"error":"invalid bearer token","ok":false})"},
  };
  for (const auto& c : cases) {
    GuardedProxy proxy(true);
    const Reply reply = proxy.send("POST", c.target, c.headers, R"({"command":"pause","args":{"rendererId":"r"}})", c.peer);
    EXPECT_EQ(status_line(reply), c.status) << c.target << " " << c.peer.address;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_TRUE(proxy.ran.empty()) << c.target;
  }
}

TEST(GuardedProxyRoutes, invoke_runs_the_command_with_cors_for_ui_origins_alone) {
  GuardedProxy proxy(true);
  const Reply ui = proxy.send("POST", "/api/transport/invoke", bearer(kToken) + "Origin: corvane-app://localhost\r\n",
                              R"({"command":"pause","args":{"rendererId":"r"}})");
  EXPECT_EQ(status_line(ui), "HTTP/1.1 200 OK");
  EXPECT_NE(ui.head.find("Access-Control-Allow-Origin: corvane-app://localhost\r\n"), std::string::npos);
  EXPECT_EQ(ui.body, R"({"ok":true,"result":null})");

  const Reply other = proxy.send("POST", "/api/transport/invoke", bearer(kToken) + "Origin: https://evil.example\r\n",
                                 R"({"command":"play"})");
  EXPECT_NE(other.head.find("Access-Control-Allow-Origin: https://app.corvane.io\r\n"), std::string::npos);
  EXPECT_EQ(proxy.ran, (std::vector<std::string>{R"(pause:{"rendererId":"r"})", "play:{}"}));

  for (const char* body : {"not json", R"({"command":""})", R"({"command":5})", "[]"}) {
    EXPECT_EQ(status_line(proxy.send("POST", "/api/transport/invoke", bearer(kToken), body)),
              "HTTP/1.1 400 Bad Request")
        << body;
  }
  EXPECT_EQ(proxy.ran.size(), 2u);

  const Reply preflight = proxy.send("OPTIONS", "/api/transport/invoke", "", "", kLanPeer);
  EXPECT_EQ(status_line(preflight), "HTTP/1.1 204 No Content");
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Methods: POST, OPTIONS\r\n"), std::string::npos);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Headers: Content-Type, Authorization\r\n"), std::string::npos);
}

TEST(GuardedProxyRoutes, the_service_has_no_invoke_route_and_refuses_every_library_call) {
  GuardedProxy service(false);
  EXPECT_EQ(select_route(service.context, "POST", "/api/transport/invoke"), Route::not_found);
  EXPECT_EQ(select_route(service.context, "OPTIONS", "/api/transport/invoke"), Route::not_found);
  EXPECT_EQ(status_line(service.send("POST", "/api/transport/invoke", bearer(kToken), R"({"command":"pause"})")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(service.send("POST", "/api/catalog/scan-skips/retry-all", bearer(kToken), "")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(service.ran.empty());
  // The app keeps its route whatever the "service running" flag says.
  GuardedProxy app(true);
  app.context.is_service = true;
  EXPECT_EQ(select_route(app.context, "POST", "/api/transport/invoke"), Route::transport_invoke);
}

TEST(GuardedProxyRoutes, library_routes_run_with_the_token) {
  GuardedProxy proxy(true);
  const auto post = [&](const std::string& target, const std::string& body = "") {
    return proxy.send("POST", target, bearer(kToken), body);
  };
  EXPECT_EQ(post("/api/catalog/scan-skips/retry?skip_id=%2B7").body, R"({"retried":7})");
  EXPECT_EQ(post("/api/catalog/scan-skips/retry?id=3").body, R"({"retried":3})");
  for (const char* bad : {"?skip_id=0", "?skip_id=-2", "?skip_id=&id=3", "?skip_id=+", "?skip_id=9223372036854775808", ""}) {
    const Reply reply = post(std::string("/api/catalog/scan-skips/retry") + bad);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << bad;
    EXPECT_EQ(reply.body, R"({"error":"skip_id required"})") << bad;
  }
  const Reply all = post("/api/catalog/scan-skips/retry-all");
  EXPECT_EQ(status_line(all), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(all.body, R"({"error":"scan running"})");
  EXPECT_EQ(post("/api/local-library/evict-enrichment-covers", R"({"dry_run":true})").body, R"({"success":true})");
  post("/api/local-library/evict-enrichment-covers", R"({"dry_run":"yes"})");
  post("/api/local-library/evict-enrichment-covers", "not json");
  EXPECT_EQ(proxy.ran, (std::vector<std::string>{"retry:7", "retry:3", "retry-all", "evict:dry", "evict", "evict"}));
}

class TunnelCatalogApi : public log_test::SupportDirTest {
 protected:
  void SetUp() override {
    SupportDirTest::SetUp();
    set_tunnel_url_ref(std::make_shared<TunnelUrlHolder>());
    set_tunnel(std::nullopt);
  }
  void TearDown() override {
    set_tunnel(std::nullopt);
    SupportDirTest::TearDown();
  }
  static void set_tunnel(std::optional<std::string> url) { *tunnel_url_ref()->lock() = std::move(url); }

  json health_of(GuardedProxy& proxy) {
    const Reply reply = proxy.send("GET", "/api/health?x=1", "", "");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    return json::parse(reply.body);
  }
};

TEST_F(TunnelCatalogApi, health_reports_catalogue_and_tunnel) {
  GuardedProxy proxy(false);
  json health = health_of(proxy);
  EXPECT_EQ(health["catalog_ready"], false);
  EXPECT_EQ(health["ok"], false);
  EXPECT_TRUE(health["stats"].is_null());
  EXPECT_EQ(health["tunnel_active"], false);
  EXPECT_FALSE(health["machine_id"].get<std::string>().empty());

  bool stats_fail = false;
  proxy.context.providers.catalog_ready = [] { return true; };
  proxy.context.providers.catalog_stats = [&]() -> Result<json> {
    if (stats_fail) return fail("database is locked");
    return json{{"albums", 3}};
  };
  health = health_of(proxy);
  EXPECT_EQ(health["catalog_ready"], true);
  EXPECT_EQ(health["ok"], false);
  EXPECT_EQ(health["stats"], (json{{"albums", 3}}));
  set_tunnel("https://abc.trycloudflare.com");
  EXPECT_EQ(health_of(proxy)["ok"], true);
  stats_fail = true;
  health = health_of(proxy);
  EXPECT_TRUE(health["stats"].is_null());
  EXPECT_EQ(health["tunnel_active"], true);
}

TEST_F(TunnelCatalogApi, paths_without_a_route_wait_for_the_catalogue_then_are_declined) {
  GuardedProxy proxy(false);
  for (const char* path : {"/api/catalog/albums", "/api/register-file", "/api/health/"}) {
    const Reply reply = proxy.send("GET", path, "", "");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Service Unavailable") << path;
    EXPECT_EQ(json::parse(reply.body)["error"], "catalog_not_ready") << path;
  }
  proxy.context.providers.catalog_ready = [] { return true; };
  EXPECT_EQ(status_line(proxy.send("GET", "/api/register-file", "", "")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(proxy.send("GET", "/api/health/", "", "")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(proxy.send("GET", "/api/catalog/albums/", "", "")), "HTTP/1.1 404 Not Found");
}

// The catalogue's routes over fake reads that record what they were asked.
class TunnelCatalogRoutes : public TunnelCatalogApi {
 protected:
  void SetUp() override {
    TunnelCatalogApi::SetUp();
    auto& providers = proxy_.context.providers;
    providers.catalog_ready = [] { return true; };
    providers.catalog_stats = [this]() -> Result<json> {
      if (fail_reads_) return fail("database is locked");
      return json{{"albums", 2}};
    };
    providers.catalog_album = [this](std::string_view id) -> Result<json> {
      asked_.push_back("album:" + std::string(id));
      if (id == "missing") return fail("album not found: missing");
      return json{{"album", {{"id", id}, {"embedded_cover_hash", kHash}}},
                  {"tracks", json::array({json{{"id", "t1"}, {"source", "file"}, {"machine_id", "other-mac"}}, 7})}};
    };
    providers.catalog_albums = [this](std::uint32_t limit, std::uint32_t offset) -> Result<json> {
      asked_.push_back("albums:" + std::to_string(limit) + ":" + std::to_string(offset));
      if (fail_reads_) return fail("database is locked");
      return json{{"albums", json::array({json{{"id", "a1"}, {"machine_id", ""}, {"embedded_cover_hash", kHash}},
                                         json{{"id", "a2"}, {"cover_art_url", "https://kept.example/c"}}})}};
    };
    providers.catalog_labels = [this]() -> Result<json> {
      if (fail_reads_) return fail("database is locked");
      return json{{"labels", json::array({"ECM"})}};
    };
    providers.catalog_composers = [] { return Result<json>(json{{"composers", json::array()}}); };
    providers.catalog_scan_skips = [this](std::uint32_t limit, std::uint32_t offset) -> Result<json> {
      asked_.push_back("skips:" + std::to_string(limit) + ":" + std::to_string(offset));
      return json{{"skips", json::array()}, {"total", 0}};
    };
  }
  std::pair<std::string, json> get(const std::string& target) {
    const Reply reply = proxy_.send("GET", target, "", "");
    return {status_line(reply), json::parse(reply.body)};
  }
  std::vector<std::string> take_asked() { return std::exchange(asked_, {}); }

  static constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  GuardedProxy proxy_{false};
  std::vector<std::string> asked_;
  bool fail_reads_ = false;
};

TEST_F(TunnelCatalogRoutes, album_ids_come_from_the_query_or_the_decoded_path) {
  const struct {
    const char* target;
    const char* status;
    std::vector<std::string> asked;
  } cases[] = {
      {"/api/catalog/album?album_id=&id=9", "HTTP/1.1 400 Bad Request", {}},  // "id" is not read then
      {"/api/catalog/album?id=9", "HTTP/1.1 200 OK", {"album:9"}},
      {"/api/catalog/album?album_id=4&id=9", "HTTP/1.1 200 OK", {"album:4"}},
      {"/api/catalog/album", "HTTP/1.1 400 Bad Request", {}},
      {"/api/catalog/album/", "HTTP/1.1 400 Bad Request", {}},
      {"/api/catalog/album/a%20b+c", "HTTP/1.1 200 OK", {"album:a b+c"}},
      {"/api/catalog/album/x%FFy", "HTTP/1.1 200 OK", {"album:x%FFy"}},  // no UTF-8 once decoded: undecoded
      {"/api/catalog/album/50%25", "HTTP/1.1 200 OK", {"album:50%"}},
      {"/api/catalog/album/missing", "HTTP/1.1 404 Not Found", {"album:missing"}},
  };
  for (const auto& c : cases) {
    const auto [status, body] = get(c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(take_asked(), c.asked) << c.target;
    if (std::string(c.status).find("400") != std::string::npos) {
      EXPECT_EQ(body["error"], "album id required") << c.target;
    }
  }
  EXPECT_EQ(get("/api/catalog/album/missing").second["error"], "album not found: missing");
}

TEST_F(TunnelCatalogRoutes, paging_takes_its_defaults_for_values_that_are_no_plain_numbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/catalog/albums", "albums:200:0"},
      {"/api/catalog/albums?limit=abc&offset=-5", "albums:200:0"},
      {"/api/catalog/albums?limit=%2B50&offset=7", "albums:50:7"},
      {"/api/catalog/albums?limit=100000", "albums:100000:0"},
      {"/api/catalog/albums?limit=4294967296", "albums:200:0"},
      {"/api/catalog/scan-skips", "skips:500:0"},
      {"/api/catalog/scan-skips?limit=900", "skips:500:0"},
      {"/api/catalog/scan-skips?limit=0&offset=3", "skips:1:3"},
      {"/api/catalog/scan-skips?limit=x", "skips:500:0"},
  };
  for (const auto& [target, asked] : cases) {
    EXPECT_EQ(get(target).first, "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(take_asked(), std::vector<std::string>{asked}) << target;
  }
}

TEST_F(TunnelCatalogRoutes, records_are_stamped_and_covers_lead_back_through_the_tunnel) {
  const std::string machine_id = tunnel::get_machine_id();
  auto page = get("/api/catalog/albums").second;
  EXPECT_EQ(page["machine_id"], machine_id);
  EXPECT_EQ(page["albums"][0]["machine_id"], machine_id) << "an empty id counts as missing";
  EXPECT_FALSE(page["albums"][0].contains("cover_art_url")) << "no tunnel, no cover URL";

  set_tunnel("https://abc1.trycloudflare.com/");
  page = get("/api/catalog/albums").second;
  EXPECT_EQ(page["albums"][0]["cover_art_url"], std::string("https://abc1.trycloudflare.com/cover/") + kHash);
  EXPECT_EQ(page["albums"][1]["cover_art_url"], "https://kept.example/c");

  const auto album = get("/api/catalog/album/7").second;
  EXPECT_EQ(album["album"]["machine_id"], machine_id);
  EXPECT_EQ(album["album"]["cover_art_url"], std::string("https://abc1.trycloudflare.com/cover/") + kHash);
  EXPECT_EQ(album["tracks"][0]["machine_id"], "other-mac") << "another machine's id stays";
  EXPECT_EQ(album["tracks"][0]["source"], "local_library");
  EXPECT_EQ(album["tracks"][1], 7) << "a record that is no object is left alone";

  EXPECT_EQ(get("/api/catalog/labels").second, (json{{"labels", json::array({"ECM"})}})) << "not stamped";
  EXPECT_EQ(get("/api/catalog/stats").second, (json{{"machine_id", machine_id}, {"stats", {{"albums", 2}}}}));
  EXPECT_EQ(get("/api/catalog/composers").first, "HTTP/1.1 200 OK");
}

TEST_F(TunnelCatalogRoutes, failed_reads_answer_500_with_their_error) {
  fail_reads_ = true;
  for (const char* target : {"/api/catalog/stats", "/api/catalog/albums", "/api/catalog/labels"}) {
    const auto [status, body] = get(target);
    EXPECT_EQ(status, "HTTP/1.1 500 Internal Server Error") << target;
    EXPECT_EQ(body["error"], "database is locked") << target;
  }
  // A program without the reads answers as a failed read, never with success.
  proxy_.context.providers.catalog_composers = nullptr;
  EXPECT_EQ(get("/api/catalog/composers").first, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(TunnelCatalogApi, peers_off_this_computer_get_nothing_and_cors_names_ui_origins_only) {
  GuardedProxy proxy(false);
  const Reply lan = proxy.send("GET", "/api/health", "", "", kLanPeer);
  EXPECT_EQ(status_line(lan), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(lan.body.find("machine_id"), std::string::npos);
  const Reply any = proxy.send("GET", "/api/health", "Origin: https://evil.example\r\n", "");
  EXPECT_EQ(any.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(any.head.find("Access-Control-Allow-Origin: https://app.corvane.io\r\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::proxy
