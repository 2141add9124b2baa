#include "ui_bundle_scheme.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/fs.hpp"

namespace corvane::app {
namespace {

using platform::shell::SchemeResponse;

SchemeResponse text_response(int status, std::string_view content_type, std::string body) {
  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

std::string_view content_type_for(const std::filesystem::path& file) {
  const std::string extension = ascii::lower(file.extension().string());
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json" || extension == ".map") return "application/json";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".woff") return "font/woff";
  if (extension == ".woff2") return "font/woff2";
  if (extension == ".wasm") return "application/wasm";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::filesystem::path> ui_bundle_dir_from_environment() {
  const char* value = std::getenv("CORVANE_UI_BUNDLE_DIR");
  if (value == nullptr) return std::nullopt;
  const std::string_view trimmed = ascii::trim(value);
  if (trimmed.empty()) return std::nullopt;
  std::filesystem::path dir(trimmed);
  std::error_code error;
  if (!std::filesystem::is_regular_file(dir / "index.html", error)) return std::nullopt;
  return dir;
}

SchemeResponse serve_ui_bundle_request(const std::optional<std::filesystem::path>& bundle_dir,
                                       const platform::shell::SchemeRequest& request) {
  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method == "OPTIONS") return text_response(204, "text/plain", "");
  if (!bundle_dir) return text_response(503, "text/plain", "ui bundle missing");

  std::string_view path = request.path;
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string relative = path.empty() ? std::string("index.html") : std::string(path);
  if (relative.find("..") != std::string::npos) return text_response(400, "text/plain", "bad path");

  // Only regular files beneath the bundle directory are served, never through a link: a tree
  // served as code must be exactly the files its pin's hash covers.
  Result<std::string> bytes = fs::read_regular_file_beneath(*bundle_dir, relative);
  if (!bytes) return text_response(404, "text/plain", "not found");
  return text_response(200, content_type_for(relative), std::move(bytes).value());
}

}  // namespace corvane::app
