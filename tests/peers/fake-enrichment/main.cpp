// fake-enrichment: the outside metadata sources of library enrichment on one port, each under
// its own path, answering from a data file the test writes:
//   metadata mirror   GET /api/mirror/search/releases?query=LUCENE&limit=N
//                     GET /api/mirror/search/artists?query=NAME&limit=N
//   cover-art host    HEAD|GET /release/{mbid}/front-250 (307 to /images/{mbid}), GET /images/{mbid}
//   catalogue search  GET /api.json/0.2/catalog/search?query=..&type=albums&limit=5&app_id=ID
//   wiki summary      GET /api/rest_v1/page/summary/{title}
//
//   fake-enrichment --bind 127.0.0.1 --data FILE [--port 0] [--log FILE] [--app-id ID]
//                   [--fault SERVICE=KIND ...] [--rate-limit COUNT/MILLISECONDS] [--rate-status 429|503]
//
// Data file: {"releases": [release objects], "artists": [artist objects], "covers": {mbid: image
// file path}, "catalog": [catalogue album items], "wiki": {title: summary object}}. A release
// matches when its "title" equals the query's release term and one of its credits the artist
// term (ASCII case ignored); an artist when its "name" equals the query itself; a catalogue item
// when its "title" appears in the query text.
// SERVICE: mirror, cover, catalog, wiki or all. KIND: ok, 500, 503, 404, slow (13 s before the
// answer), malformed (not JSON), truncated (JSON cut short), oversized (2 MiB of JSON padding).
// GET /_control/fault?service=S&kind=K changes a fault while running.
// Rate limit: more than COUNT requests in a window of MILLISECONDS are answered 429 (or 503)
// with Retry-After (whole seconds to the window's end, at least 1).
// Events: "request" (service, method, target, status). Prints "READY port=<port>"; SIGINT or
// SIGTERM ends it.

#include <csignal>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "shared/connection_threads.hpp"
#include "shared/event_log.hpp"
#include "shared/stop_signals.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using corvane::peers::ConnectionThreads;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string bind;
  std::uint16_t port = 0;
  std::string log;
  std::string data_file;
  std::string app_id;
  int rate_count = 0;
  int rate_window_ms = 0;
  int rate_status = 429;
};

struct State {
  std::mutex mutex;  // guards every member
  std::map<std::string, std::string> faults;
  Clock::time_point window_start = Clock::now();
  int window_requests = 0;
};

nlohmann::json data;

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return decoded;
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto query = target.find('?');
  if (query == std::string::npos) return {};
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    const auto pair = target.substr(at, end - at);
    if (pair.starts_with(key + "=")) return percent_decode(pair.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The value of FIELD:"..." in a Lucene query, with its backslash escapes undone; nothing when
// the term is missing or its quotes are not closed (an unescaped quote inside ends it early, so
// the term then differs from what was meant).
std::optional<std::string> lucene_term(const std::string& query, const std::string& field) {
  const auto at = query.find(field + ":\"");
  if (at == std::string::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + field.size() + 2; i < query.size(); ++i) {
    if (query[i] == '\\' && i + 1 < query.size()) {
      value.push_back(query[++i]);
    } else if (query[i] == '"') {
      return value;
    } else {
      value.push_back(query[i]);
    }
  }
  return std::nullopt;
}

bool credits_artist(const nlohmann::json& release, const std::string& artist) {
  for (const auto& credit : release.value("artist-credit", nlohmann::json::array())) {
    if (lower(credit.value("name", "")) == lower(artist)) return true;
    if (credit.contains("artist") && lower(credit["artist"].value("name", "")) == lower(artist)) return true;
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "application/json";
  std::string body;
  std::string location;
  int retry_after = 0;
};

Answer json_answer(const nlohmann::json& value) { return {http::status::ok, "application/json", value.dump(), {}, 0}; }

Answer mirror(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const std::string entity = path.substr(path.rfind('/') + 1);
  const std::string query = query_value(target, "query");
  nlohmann::json results = nlohmann::json::array();
  if (entity == "releases") {
    const auto title = lucene_term(query, "release");
    const auto artist = lucene_term(query, "artist");
    for (const auto& release : data.value("releases", nlohmann::json::array())) {
      if (title && artist && lower(release.value("title", "")) == lower(*title) && credits_artist(release, *artist)) {
        results.push_back(release);
      }
    }
  } else if (entity == "artists") {
    for (const auto& artist : data.value("artists", nlohmann::json::array())) {
      if (lower(artist.value("name", "")) == lower(query)) results.push_back(artist);
    }
  } else {
    return {http::status::not_found, "application/json", R"({"error":"unknown entity"})", {}, 0};
  }
  return json_answer({{"success", true}, {"results", results}});
}

Answer cover(const std::string& target) {
  // /release/{mbid}/front-250 or /images/{mbid}
  if (target.starts_with("/release/")) {
    const std::string rest = target.substr(9);
    const std::string mbid = rest.substr(0, rest.find('/'));
    if (!data.value("covers", nlohmann::json::object()).contains(mbid)) return {http::status::not_found, "text/plain", "", {}, 0};
    return {http::status::temporary_redirect, "text/plain", "", "/images/" + mbid, 0};
  }
  const std::string mbid = target.substr(8);
  const auto covers = data.value("covers", nlohmann::json::object());
  if (!covers.contains(mbid)) return {http::status::not_found, "text/plain", "", {}, 0};
  return {http::status::ok, "image/jpeg", read_file(covers[mbid].get<std::string>()), {}, 0};
}

Answer catalog(const std::string& target, const Config& config) {
  if (config.app_id.empty() || query_value(target, "app_id") != config.app_id) {
    return {http::status::bad_request, "application/json", R"({"status":"error","code":400,"message":"Invalid or missing app_id parameter"})", {}, 0};
  }
  const std::string query = lower(query_value(target, "query"));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : data.value("catalog", nlohmann::json::array())) {
    if (query.find(lower(item.value("title", "\x01"))) != std::string::npos) items.push_back(item);
  }
  return json_answer({{"albums", {{"items", items}, {"total", items.size()}}}});
}

Answer wiki(const std::string& target) {
  const std::string title = percent_decode(target.substr(target.rfind('/') + 1));
  const auto pages = data.value("wiki", nlohmann::json::object());
  if (!pages.contains(title)) return {http::status::not_found, "application/json", R"({"type":"not_found"})", {}, 0};
  return json_answer(pages[title]);
}

std::string service_of(const std::string& target) {
  if (target.starts_with("/api/mirror/search/")) return "mirror";
  if (target.starts_with("/release/") || target.starts_with("/images/")) return "cover";
  if (target.starts_with("/api.json/0.2/catalog/search")) return "catalog";
  if (target.starts_with("/api/rest_v1/page/summary/")) return "wiki";
  if (target.starts_with("/_control/")) return "control";
  return "unknown";
}

// Applies a fault to a JSON answer; false when the answer is a status of its own.
void apply_fault(const std::string& kind, Answer& answer) {
  if (kind == "500") answer = {http::status::internal_server_error, "text/plain", "boom", {}, 0};
  if (kind == "503") answer = {http::status::service_unavailable, "text/plain", "busy", {}, 0};
  if (kind == "404") answer = {http::status::not_found, "text/plain", "", {}, 0};
  if (kind == "slow") std::this_thread::sleep_for(std::chrono::seconds(13));
  if (kind == "malformed") answer = {http::status::ok, "application/json", "<html>maintenance</html>", {}, 0};
  if (kind == "truncated") answer.body = answer.body.substr(0, answer.body.size() / 2);
  if (kind == "oversized") {
    answer.body = R"({"padding":")" + std::string(2 * 1024 * 1024, 'x') + R"(","results":[]})";
  }
}

Answer answer_for(const std::string& method, const std::string& target, const Config& config, State& state,
                  const std::string& service) {
  if (service == "control") {
    std::lock_guard lock(state.mutex);
    state.faults[query_value(target, "service")] = query_value(target, "kind");
    return json_answer({{"ok", true}});
  }
  {
    std::lock_guard lock(state.mutex);
    if (config.rate_count > 0) {
      const auto now = Clock::now();
      const auto window = std::chrono::milliseconds(config.rate_window_ms);
      if (now - state.window_start >= window) {
        state.window_start = now;
        state.window_requests = 0;
      }
      if (++state.window_requests > config.rate_count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.window_start + window - now);
        const int seconds = std::max<int>(1, static_cast<int>((left.count() + 999) / 1000));
        return {static_cast<http::status>(config.rate_status), "text/plain", "slow down", {}, seconds};
      }
    }
  }
  Answer answer;
  if (service == "mirror") answer = mirror(target);
  else if (service == "cover") answer = cover(target);
  else if (service == "catalog") answer = catalog(target, config);
  else if (service == "wiki") answer = wiki(target);
  else answer = {http::status::not_found, "text/plain", "", {}, 0};
  std::string kind;
  {
    std::lock_guard lock(state.mutex);
    if (auto found = state.faults.find(service); found != state.faults.end()) kind = found->second;
    else if (auto all = state.faults.find("all"); all != state.faults.end()) kind = all->second;
  }
  apply_fault(kind, answer);
  if (method == "HEAD") answer.body.clear();
  return answer;
}

void serve(ConnectionThreads::Socket socket, const Config& config, State& state, corvane::peers::EventLog& log) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    const std::string method(request.method_string());
    const std::string service = service_of(target);
    Answer answer = answer_for(method, target, config, state, service);
    log.write("request", {{"service", service}, {"method", method}, {"target", target}, {"status", static_cast<int>(answer.status)}});
    http::response<http::string_body> response{answer.status, request.version()};
    response.set(http::field::content_type, answer.content_type);
    if (!answer.location.empty()) response.set(http::field::location, answer.location);
    if (answer.retry_after > 0) response.set(http::field::retry_after, std::to_string(answer.retry_after));
    if (method == "HEAD") {
      response.content_length(0);
    } else {
      response.body() = std::move(answer.body);
      response.prepare_payload();
    }
    http::write(socket, response, error);
    if (error || !request.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  State state;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--bind") config.bind = value;
    else if (flag == "--port") config.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--log") config.log = value;
    else if (flag == "--data") config.data_file = value;
    else if (flag == "--app-id") config.app_id = value;
    else if (flag == "--rate-status") config.rate_status = std::stoi(value);
    else if (flag == "--rate-limit" && value.find('/') != std::string::npos) {
      config.rate_count = std::stoi(value.substr(0, value.find('/')));
      config.rate_window_ms = std::stoi(value.substr(value.find('/') + 1));
    } else if (flag == "--fault" && value.find('=') != std::string::npos) {
      state.faults[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      std::cerr << "fake-enrichment: unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (config.bind.empty() || config.data_file.empty()) {
    std::cerr << "fake-enrichment: --bind and --data are required\n";
    return 2;
  }
  data = nlohmann::json::parse(read_file(config.data_file), nullptr, false);
  if (data.is_discarded()) {
    std::cerr << "fake-enrichment: the data file is not JSON\n";
    return 2;
  }
  const sigset_t signals = corvane::peers::block_stop_signals();

  corvane::peers::EventLog log(config.log);
  ConnectionThreads server;
  std::string error;
  const auto port = server.listen(config.bind, config.port, error);
  if (port == 0) {
    std::cerr << "fake-enrichment: cannot listen: " << error << "\n";
    return 1;
  }
  server.start([&](ConnectionThreads::Socket socket) { serve(std::move(socket), config, state, log); });
  std::cout << "READY port=" << port << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  server.stop();
  return 0;
}
