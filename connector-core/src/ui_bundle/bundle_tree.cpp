#include "ui_bundle/bundle_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"

namespace corvane::ui_bundle_update {
namespace {

Status walk_into(const std::filesystem::path& root, const std::filesystem::path& directory,
                 std::vector<std::string>& out) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return Error(fmt::format("read_dir {}: {}", directory.string(), error.message()));
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return Error("dir entry: " + error.message());
    const auto status = it->symlink_status(error);
    if (error) return Error("file_type: " + error.message());
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (std::filesystem::is_directory(status)) {
      auto inner = walk_into(root, it->path(), out);
      if (!inner) return inner;
    } else if (std::filesystem::is_regular_file(status)) {
      std::string text = utf8::to_valid_utf8(relative);
      std::replace(text.begin(), text.end(), '\\', '/');
      out.push_back(std::move(text));
    } else {
      return Error("not a regular file: " + utf8::to_valid_utf8(relative));
    }
  }
  if (error) return Error("dir entry: " + error.message());
  return {};
}

// Reads a file below `root` without following a link at any component.
Result<std::string> read_regular_file(const std::filesystem::path& root, const std::string& relative) {
  const auto path = root / relative;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error(fmt::format("read {}: {}", relative, std::strerror(errno)));
  fs::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Error(fmt::format("read {}: not a regular file", relative));
  }
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const auto got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(fmt::format("read {}: {}", relative, std::strerror(errno)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

bool is_regular_no_follow(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

bool is_asset_reference_char(char c) {
  return (ascii::is_digit(c) || (ascii::lower(c) >= 'a' && ascii::lower(c) <= 'z')) || c == '-' || c == '.' || c == '/' || c == '_';
}

void scan_attribute(ReferenceSet& references, std::string_view base, std::string_view text,
                    std::string_view marker) {
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const auto open = at + marker.size();
    if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) continue;
    const auto close = text.find(text[open], open + 1);
    if (close == std::string_view::npos) continue;
    add_asset_ref(references, base, text.substr(open + 1, close - open - 1));
  }
}

void scan_css_urls(ReferenceSet& references, std::string_view base, std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find("url(", at)) != std::string_view::npos) {
    auto start = at + 4;
    while (start < text.size() && ascii::is_in(text[start], ascii::kWhitespace)) ++start;
    std::size_t close;
    if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
      close = text.find(text[start], start + 1);
      ++start;
    } else {
      close = text.find(')', start);
    }
    if (close == std::string_view::npos) return;
    add_asset_ref(references, base, text.substr(start, close - start));
    at = close + 1;
  }
}

void scan_asset_paths(ReferenceSet& references, std::string_view base, std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find("/assets/", at)) != std::string_view::npos) {
    auto end = at + 1;
    while (end < text.size() && is_asset_reference_char(text[end])) ++end;
    add_asset_ref(references, base, text.substr(at, end - at));
    at = end;
  }
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

}  // namespace

Result<std::vector<std::string>> walk_rel_files(const std::filesystem::path& root) {
  std::vector<std::string> files;
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, error))) return files;
  auto walked = walk_into(root, root, files);
  if (!walked) return std::move(walked).error();
  return files;
}

Result<TreeDigest> tree_sha256(const std::filesystem::path& root) {
  auto walked = walk_rel_files(root);
  if (!walked) return std::move(walked).error();
  std::vector<std::string> paths;
  for (auto& path : *walked) {
    if (!is_pin_metadata(path)) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  hash::Sha256Hasher tree;
  TreeDigest digest;
  for (const auto& path : paths) {
    auto content = read_regular_file(root, path);
    if (!content) return std::move(content).error();
    tree.update(path);
    tree.update(std::string_view("\0", 1));
    tree.update(hash::to_hex(hash::sha256(*content)));
    tree.update(std::string_view("\n"));
    digest.bytes += content->size();
    ++digest.files;
  }
  digest.tree_sha256 = hash::to_hex(tree.finish());
  return digest;
}

Result<TreeDigest> verify_staged_tree(const std::filesystem::path& staging, const UiPin& pin) {
  if (!pin.is_well_formed()) return Error("pin is not well-formed (git_sha + tree_sha256 required)");
  if (!is_regular_no_follow(staging / "index.html")) return Error("staging missing index.html");
  if (!is_regular_no_follow(staging / "assets" / pin.bundle_hash)) {
    return Error("staging missing entry " + pin.bundle_hash);
  }
  auto digest = tree_sha256(staging);
  if (!digest) return digest;
  if (digest->tree_sha256 != pin.tree_sha256) {
    return Error(fmt::format("tree SHA mismatch expected={} actual={} files={} bytes={}", pin.tree_sha256,
                             digest->tree_sha256, digest->files, digest->bytes));
  }
  return digest;
}

ReferenceSet extract_refs(std::string_view base, std::string_view text) {
  ReferenceSet references;
  scan_attribute(references, base, text, "src=");
  scan_attribute(references, base, text, "href=");
  scan_css_urls(references, base, text);
  scan_asset_paths(references, base, text);
  return references;
}

void add_asset_ref(ReferenceSet& references, std::string_view base, std::string_view raw_reference) {
  auto text = ascii::trim(raw_reference);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  if (text.empty()) return;
  if ((text.size() >= 5 && (text.starts_with("data:") || text.starts_with("blob:"))) ||
      text.starts_with("http://") || text.starts_with("https://")) {
    return;
  }
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  if (text.empty()) return;
  if (text.front() == '/') {
    if (text.starts_with("/assets/") || text.starts_with("/icons/") || text.starts_with("/fonts/") ||
        text == "/favicon.ico" || text == "/site.webmanifest") {
      references.emplace(text.substr(1));
    }
    return;
  }
  const bool base_is_code = base.size() >= 7 && base.starts_with("assets/") && ends_with_any(base, {".js", ".css", ".mjs"});
  const bool plain_name = std::all_of(text.begin(), text.end(), [](char c) {
    return (ascii::is_digit(c) || (ascii::lower(c) >= 'a' && ascii::lower(c) <= 'z')) || c == '.' || c == '-' || c == '_';
  });
  const bool asset_kind =
      text.size() >= 3 && ends_with_any(text, {".js", ".css", ".mjs", ".png", ".woff2", ".woff", ".svg"});
  if (base_is_code && plain_name && asset_kind) references.insert("assets/" + std::string(text));
}

Result<std::string> normalize_rel(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  if (path.empty() || path.starts_with("..") || path.find("/../") != std::string::npos) {
    return Error("refusing path " + std::string(text));
  }
  return path;
}

void discard_dir(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::remove_all(path, error);
  if (error) {
    CORVANE_LOG_ERROR(kLogTarget, "[UiBundle] failed to discard {} : {}", path.string(), error.message());
  }
}

}  // namespace corvane::ui_bundle_update
