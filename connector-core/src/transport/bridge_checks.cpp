#include "transport/bridge_checks.hpp"

#include <nlohmann/json.hpp>

#include "transport/local_setnext_delivery.hpp"

namespace corvane::bridge_checks {

Status check_local_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("bridge refused the path: not absolute");
  if (path.find('\0') != std::string_view::npos) return fail("bridge refused the path: it holds a NUL byte");
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return fail("bridge refused the path: it holds . or .. segments");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::optional<std::string> queued_library_file(std::string_view command, const nlohmann::json& args) {
  if (command != "set_next_uri" || !args.is_object()) return std::nullopt;
  const auto uri = args.find("uri");
  if (uri == args.end() || !uri->is_string()) return std::nullopt;
  const auto& text = uri->get_ref<const std::string&>();
  if (!local_setnext_delivery::is_local_file_path(text)) return std::nullopt;
  return local_setnext_delivery::normalize_local_file_path(text);
}

Status check_bridge_paths(std::string_view command, const nlohmann::json& args) {
  if (!args.is_object()) return {};
  if (const auto file = queued_library_file(command, args)) {
    if (Status checked = check_local_path(*file); !checked) return checked;
  }
  for (const char* key : {"path", "filePath", "file_path"}) {
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) continue;
    if (Status checked = check_local_path(found->get<std::string>()); !checked) return checked;
  }
  return {};
}

}  // namespace corvane::bridge_checks
