#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/control_routes.hpp"
#include "proxy/covers.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"
#include "proxy/stream_route.hpp"

namespace corvane::proxy {
namespace {

TEST(ProxyRequestHead, HeadEndsAtTheFirstBlankLineWithinTheLimit) {
  EXPECT_EQ(scan_request_head("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody").state, HeadScan::State::complete);
  EXPECT_EQ(scan_request_head("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody").head_length, 27u);
  EXPECT_EQ(scan_request_head("GET / HTTP/1.1\nHost: a\n\n").head_length, 24u);
  EXPECT_EQ(scan_request_head("GET / HTTP/1.1\r\nRange: bytes=0-").state, HeadScan::State::incomplete);
  EXPECT_EQ(scan_request_head(std::string(8192, 'a')).state, HeadScan::State::too_large);
  EXPECT_EQ(scan_request_head(std::string(100, 'a'), 64).state, HeadScan::State::too_large);
}

TEST(ProxyRequestHead, BodyLengthComesOnlyFromAWellFormedContentLength) {
  EXPECT_EQ(*request_body_length("POST / HTTP/1.1\r\n\r\n"), 0u);
  EXPECT_EQ(*request_body_length("POST / HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\n"), 12u);
  EXPECT_EQ(*request_body_length("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"), 5u);
  for (const char* head : {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n"}) {
    EXPECT_FALSE(request_body_length(head).ok()) << head;
  }
}

TEST(ProxyRequestHead, RequestLineSplitsIntoMethodTargetPathAndQuery) {
  const Request request = parse_request("GET /health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/health?x=1");
  EXPECT_EQ(request.path, "/health");
  EXPECT_EQ(request.query, "x=1");
  EXPECT_EQ(parse_request("", "").method, "");
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(ProxyRequestHead, OneWalkOverTheHeadAnswersAsTheTextLookups) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET /s HTTP/1.1\r\nHost: a\r\nRANGE:  bytes=0-\r\nrange: bytes=9-\r\n\r\n", ""},
      {"GET /s HTTP/1.1\nRange : x\nRange:y\n\n", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 14\r\n\r\n", "Range: bytes=5"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\nRange: a\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nOrigin: \xff\xfe\r\nIf-None-Match: \"t\"\r\n\r\n", ""},
      {"Range: x\r\nHost: a\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nRange: bytes=1-", ""},
      {"", ""},
  };
  for (const auto& [head, body] : requests) {
    const Request request = parse_request(head, body);
    for (const char* name : {"range", "Range", "origin", "if-none-match", "host", "content-length"}) {
      const auto found = request.header(name);
      EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, http_header_value(request.text, name))
          << head << " / " << name;
    }
    const auto length = request_body_length(head);
    ASSERT_EQ(request.announced_body_length.ok(), length.ok()) << head;
    if (length.ok()) {
      EXPECT_EQ(*request.announced_body_length, *length) << head;
    } else {
      EXPECT_EQ(request.announced_body_length.error().message, length.error().message) << head;
    }
  }
  // A head arriving in pieces is scanned from where the last piece ended.
  const std::string whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t from = 0; from < whole.size(); ++from) {
    EXPECT_EQ(scan_request_head_from(whole, from).head_length, whole.size()) << from;
  }
}

TEST(ProxyRequestLookups, QueryParamTakesTheFirstExactKeyUnchanged) {
  EXPECT_EQ(query_param("a=1&b=2=3", "b"), "2=3");
  EXPECT_EQ(query_param("a=1&b=2=3", "c"), std::nullopt);
  EXPECT_EQ(query_param("b&b=5", "b"), "5");
  EXPECT_EQ(query_param("", "b"), std::nullopt);
}

TEST(ProxyRequestLookups, ParseQueryParamsTrimsDecodesAndKeepsTheLastValue) {
  const auto params = parse_query_params(" skip_id = 7 &&a=%41&p=1+2&flag&k=1&k=2&=x&bad=%ff");
  EXPECT_EQ(params.at("skip_id"), "7");
  EXPECT_EQ(params.at("a"), "A");
  EXPECT_EQ(params.at("p"), "1+2");
  EXPECT_EQ(params.at("flag"), "");
  EXPECT_EQ(params.at("k"), "2");
  EXPECT_EQ(params.at("bad"), "%ff");
  EXPECT_EQ(params.count(""), 0u);
}

TEST(ProxyRequestLookups, HeaderValueIgnoresCaseAndLooksPastTheHead) {
  EXPECT_EQ(http_header_value("GET / HTTP/1.1\r\nRANGE:  bytes=0-\r\n\r\n", "range"), "bytes=0-");
  EXPECT_EQ(http_header_value("GET / HTTP/1.1\r\nHost: a\r\n\r\nRange: bytes=5-\r\n", "Range"), "bytes=5-");
  EXPECT_EQ(http_header_value("Range: x\r\nHost: a\r\n\r\n", "range"), std::nullopt);
}

TEST(ProxyRequestLookups, OriginAndBearerHeadersFollowTheirRules) {
  EXPECT_EQ(extract_origin_header("POST / HTTP/1.1\r\nOrigin:\r\nORIGIN:  corvane-app://x \r\n\r\n"), "corvane-app://x");
  EXPECT_EQ(extract_origin_header("POST / HTTP/1.1\r\n\r\nOrigin: http://body\r\n"), "http://body");
  EXPECT_EQ(extract_bearer_token("POST / HTTP/1.1\r\nauthorization: bearer  abc \r\n\r\n"), "abc");
  EXPECT_EQ(extract_bearer_token("POST / HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n"), std::nullopt);
  EXPECT_EQ(extract_bearer_token("POST / HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\n"), std::nullopt);
}

TEST(ProxyStreamCredentials, PathFormWinsAndQueryFormTakesTheLastPiece) {
  auto path_form = extract_stream_credentials("ID/TOK/EXP", "token=q&exp=1");
  EXPECT_EQ(path_form.session_id, "ID");
  EXPECT_EQ(path_form.token, "TOK");
  EXPECT_EQ(path_form.expiry, "EXP");
  EXPECT_EQ(extract_stream_credentials("ID/TOK/EXP/more", "").expiry, "EXP/more");
  auto query_form = extract_stream_credentials("ID", "token=a&exp=1&token=b");
  EXPECT_EQ(query_form.token, "b");
  EXPECT_EQ(query_form.expiry, "1");
  EXPECT_FALSE(extract_stream_credentials("ID/TOK", "").token.has_value());
  EXPECT_FALSE(extract_stream_credentials("ID", "token=a").expiry.has_value());
}

TEST(ProxyRouteTable, RoutesAreTestedInOrderAndMissingProvidersLeaveNoRoute) {
  ProxyContext context;
  EXPECT_EQ(select_route(context, "GET", "/health"), Route::health);
  EXPECT_EQ(select_route(context, "HEAD", "/health"), Route::not_found);
  EXPECT_EQ(select_route(context, "POST", "/instance/yield-canonical"), Route::yield_canonical);
  EXPECT_EQ(select_route(context, "GET", "/instance/yield-canonical"), Route::not_found);
  EXPECT_EQ(select_route(context, "GET", "/instance"), Route::not_found);
  EXPECT_EQ(select_route(context, "POST", "/api/register-file"), Route::not_found);
  EXPECT_EQ(select_route(context, "POST", "/api/transport/invoke"), Route::not_found);
  EXPECT_EQ(select_route(context, "HEAD", "/tunnel/stream/ID/T/E"), Route::stream);
  EXPECT_EQ(select_route(context, "GET", "/stream/"), Route::not_found);
  EXPECT_EQ(select_route(context, "GET", "/cover/abc"), Route::not_found);

  context.providers.instance_identity = [] { return nlohmann::json::object(); };
  context.providers.machine_id = [] { return std::string("m"); };
  context.providers.is_inside_library = [](const std::filesystem::path&) { return true; };
  context.providers.load_cover = [](std::string_view, bool) { return std::optional<CoverBytes>(); };
  context.providers.read_thumbnail = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(select_route(context, "GET", "/instance"), Route::instance);
  EXPECT_EQ(select_route(context, "POST", "/api/register-file"), Route::register_file);
  // A GET under "/api/" goes to the catalogue API first, which declines paths it has no route for.
  EXPECT_EQ(select_route(context, "GET", "/api/register-file"), Route::tunnel_api);
  EXPECT_EQ(select_route(context, "PUT", "/cover/abc"), Route::cover);
  EXPECT_EQ(select_route(context, "GET", "/cover/ "), Route::not_found);
  EXPECT_EQ(select_route(context, "GET", "/artwork/x/y"), Route::artwork);
  EXPECT_EQ(select_route(context, "GET", "/thumb/0123456789abcdef"), Route::thumbnail);
}

TEST(ProxyCovers, BytesACacheHoldsGoOutOnlyWhenTheyAreAnImage) {
  const std::string jpeg("\xFF\xD8\xFF\xE0 rest of a picture", 22);
  struct Case {
    std::string cached;
    bool served;
  };
  const Case cases[] = {{jpeg, true}, {"root:$6$secret:19000:0:99999:7:::\n", false}, {"", false}};
  for (const auto& c : cases) {
    ProxyContext context;
    context.providers.load_cover = [&](std::string_view, bool) {
      return std::optional<CoverBytes>(CoverBytes{c.cached, "jpg"});
    };
    const Request request = parse_request_head("GET /cover/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    const Reply by_id = serve_cover_by_id(context, request, "1");
    const Reply by_hash = serve_static_jpeg_cover(context, request, "0123", c.cached);
    for (const Reply* reply : {&by_id, &by_hash}) {
      if (c.served) {
        EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200")) << reply->head;
        EXPECT_EQ(reply->body, c.cached);
      } else {
        EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 404")) << c.cached << ": " << reply->head;
        EXPECT_TRUE(reply->body.empty());
      }
    }
  }
}

TEST(ProxyFetchTelemetry, HeaderBlockStopsAtTheBlankLineAndSkipsNamelessLines) {
  const auto headers = proxy_fetch_telemetry::parse_http_request_headers(
      "GET /stream/x HTTP/1.1\r\nHost: a\r\nRange:bytes=0-\r\nno colon\r\n: value\r\nX:\r\n\r\nLate: 1\r\n");
  const proxy_fetch_telemetry::HeaderList expected{{"Host", "a"}, {"Range", "bytes=0-"}, {"X", ""}};
  EXPECT_EQ(headers, expected);
}

TEST(ProxyFetchTelemetry, RecordIsReplacedTakenOnceAndShowsTheLastRepeatedHeader) {
  using namespace proxy_fetch_telemetry;
  FetchTelemetryStore store;
  finalize_session_fetch_telemetry(store, "tele-1", {{"A", "1"}}, 200, "audio/flac", 10, 4);
  finalize_session_fetch_telemetry(store, "tele-1", {{"A", "1"}, {"A", "2"}}, 206, "audio/wav", std::nullopt, 7);
  EXPECT_EQ(peek_session_bytes_served(store, "tele-1"), 7u);
  const auto taken = take_session_fetch_telemetry(store, "tele-1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)["request_headers"]["A"], "2");
  EXPECT_EQ((*taken)["response_status"], 206);
  EXPECT_TRUE((*taken)["content_length"].is_null());
  EXPECT_FALSE(take_session_fetch_telemetry(store, "tele-1").has_value());

  finalize_session_fetch_telemetry(store, "tele-2", {}, 200, "audio/flac", 1, 1);
  LastStrategySession last;
  LastStrategySession other;
  note_strategy_proxy_session(last, "http://10.0.0.2:8888/stream/tele-2/T/E");
  note_strategy_proxy_session(last, "http://10.0.0.2:8888/cover/x");
  EXPECT_FALSE(take_last_strategy_fetch_telemetry(store, other).has_value()) << "another program's plays noted nothing";
  EXPECT_TRUE(take_last_strategy_fetch_telemetry(store, last).has_value());
  EXPECT_FALSE(take_last_strategy_fetch_telemetry(store, last).has_value());

  // Another program's proxy served nothing of these sessions.
  FetchTelemetryStore other_store;
  finalize_session_fetch_telemetry(store, "tele-3", {}, 200, "audio/flac", 1, 3);
  EXPECT_EQ(peek_session_bytes_served(other_store, "tele-3"), 0u);
  EXPECT_FALSE(take_session_fetch_telemetry(other_store, "tele-3").has_value());
  EXPECT_EQ(peek_session_bytes_served(store, "tele-3"), 3u);
}

}  // namespace
}  // namespace corvane::proxy
