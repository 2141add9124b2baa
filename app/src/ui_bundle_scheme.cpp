#include "ui_bundle_scheme.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "transport_scheme.hpp"
#include "ui_bundle/bundle_beacon_fields.hpp"
#include "ui_bundle/shipped_bundle_identity.hpp"

namespace corvane::app {
namespace {

using platform::shell::SchemeResponse;

constexpr std::string_view kModeGlobal = "__CORVANE_UI_BUNDLE_MODE__";

// The bundle's own origin, named to a request that comes without one.
constexpr std::string_view kBundleOrigin = "corvane-app://localhost";

SchemeResponse respond_bytes(int status, std::string_view content_type, std::string body, std::string_view reader) {
  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(reader));
  response.body = std::move(body);
  return response;
}

SchemeResponse error_response(int status, std::string_view body, std::string_view reader) {
  return respond_bytes(status, "text/plain; charset=utf-8", std::string(body), reader);
}

bool names_an_origin(const platform::shell::SchemeRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (ascii::iequals(name, "origin")) return true;
  }
  return false;
}

// A route of the single-page application rather than a missing file: no extension, or .html.
bool is_page_route(std::string_view relative) {
  if (relative.starts_with("assets/") || relative.starts_with("icons/")) return false;
  const std::string extension = std::filesystem::path(relative).extension().string();
  return extension.empty() || ascii::iequals(extension, ".html");
}

}  // namespace

std::string_view ui_bundle_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/manifest+json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string key = ascii::lower(path.substr(dot + 1));
  for (const auto& [extension, type] : kTypes) {
    if (extension == key) return type;
  }
  return "application/octet-stream";
}

std::string inject_ui_bundle_mode_script(std::string_view page, const ui_bundle_update::UiPin& pin) {
  std::string text = utf8::to_valid_utf8(page);
  if (text.find(kModeGlobal) != std::string::npos) return text;
  const std::string script = "<script>window.__CORVANE_UI_BUNDLE_MODE__=\"local\";window.__CORVANE_WEB_BUNDLE_SHA__=\"" +
                             pin.git_sha + "\";</script>";
  const auto head = text.find("<head>");
  text.insert(head == std::string::npos ? 0 : head + 6, script);
  return text;
}

SchemeResponse serve_ui_bundle_request(const std::optional<std::filesystem::path>& bundle_dir,
                                       const ui_bundle_update::UiPin& pin,
                                       const platform::shell::SchemeRequest& request) {
  // The web view sends an Origin with every read a page may see (fetch, XHR, module scripts)
  // and with every pre-flight; a page of any other origin (a LAN page the view was sent to,
  // say) is refused, and no answer allows every origin. A navigation carries none: the page it
  // opens is then the bundle's own.
  const auto shell_reader = transport_scheme::ui_origin(transport_scheme::request_origin(request));
  if (names_an_origin(request) && !shell_reader) return error_response(403, "origin not allowed", kBundleOrigin);
  const std::string reader = shell_reader.value_or(std::string(kBundleOrigin));
  if (ascii::iequals(request.method, "OPTIONS")) return respond_bytes(204, "text/plain", "", reader);
  if (!bundle_dir) return error_response(503, "ui bundle missing", reader);

  std::string_view path = request.path;
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string relative = path.empty() ? std::string("index.html") : std::string(path);
  if (relative.find("..") != std::string::npos) return error_response(400, "bad path", reader);

  // Only regular files beneath the bundle directory are served, never through a link: a tree
  // served as code must be exactly the files its pin's hash covers.
  Result<std::string> bytes = fs::read_regular_file_beneath(*bundle_dir, relative);
  if (!bytes && is_page_route(relative)) {
    relative = "index.html";
    bytes = fs::read_regular_file_beneath(*bundle_dir, relative);
  }
  if (!bytes) return error_response(404, "not found", reader);
  const std::string_view content_type = ui_bundle_content_type(relative);
  if (content_type.starts_with("text/html")) {
    return respond_bytes(200, content_type, inject_ui_bundle_mode_script(*bytes, pin), reader);
  }
  return respond_bytes(200, content_type, std::move(bytes).value(), reader);
}

nlohmann::json ui_bundle_mode_beacon_fields(ui_bundle::LaunchResolution& resolution) {
  const std::string_view mode = resolution.ui_bundle_mode();
  return ui_bundle::bundle_beacon_fields(
      mode, resolution.remembered_pin().value_or(ui_bundle_update::UiPin::shipped()),
      ui_bundle::ShippedBundleIdentity{ui_bundle::shipped::kGitSha, ui_bundle::shipped::kEntryScript,
                                       ui_bundle::shipped::kTreeSha256, ui_bundle::shipped::kPinJson});
}

}  // namespace corvane::app
