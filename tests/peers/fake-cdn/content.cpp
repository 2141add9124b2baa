#include "content.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace corvane::fake_cdn {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "/word/rest" into ("word", "/rest").
std::pair<std::string_view, std::string_view> first_segment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash)};
}

}  // namespace

std::string content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (extension == "flac") return "audio/flac";
  if (extension == "mp3") return "audio/mpeg";
  if (extension == "wav") return "audio/wav";
  if (extension == "aif" || extension == "aiff") return "audio/aiff";
  if (extension == "m4a") return "audio/mp4";
  if (extension == "dsf") return "audio/dsf";
  if (extension == "dff") return "audio/dff";
  return "application/octet-stream";
}

std::optional<Plan> plan_for(std::string_view target) {
  Plan plan;
  std::string_view path = target.substr(0, target.find('?'));
  for (;;) {
    const auto [word, rest] = first_segment(path);
    if (word == "redirect" || word == "status" || word == "stall" || word == "delay") {
      const auto [argument, after] = first_segment(rest);
      const auto number = parse_number(argument);
      if (!number) return std::nullopt;
      if (word == "redirect") {
        // The redirect answers before anything further applies.
        plan.redirects_left = static_cast<int>(*number);
        plan.redirect_rest = std::string(after);
        return plan;
      }
      if (word == "status") plan.forced_status = static_cast<int>(*number);
      if (word == "stall") plan.stall_after = *number;
      if (word == "delay") plan.delay = std::chrono::milliseconds(*number);
      path = after;
    } else if (word == "ignore-range") {
      plan.ignore_range = true;
      path = rest;
    } else {
      plan.resource = std::string(path);
      return plan;
    }
  }
}

std::string Body::read(std::uint64_t offset, std::uint64_t length) const {
  if (!generated) return file_bytes.substr(offset, length);
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
  return bytes;
}

std::optional<Body> find_body(const std::filesystem::path& root, std::string_view resource) {
  const auto [kind, rest] = first_segment(resource);
  const auto [name, extra] = first_segment(rest);
  if (name.empty() || !extra.empty()) return std::nullopt;
  Body body;
  if (kind == "bytes") {
    const auto dot = name.find('.');
    const auto count = parse_number(name.substr(0, dot));
    if (!count) return std::nullopt;
    body.generated = true;
    body.size = *count;
    body.content_type = content_type_for(name);
    return body;
  }
  if (kind != "files" || root.empty() || name == "." || name == "..") return std::nullopt;
  std::ifstream file(root / std::string(name), std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  body.file_bytes = std::move(bytes).str();
  body.size = body.file_bytes.size();
  body.content_type = content_type_for(name);
  return body;
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  const auto spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    if (!suffix || *suffix == 0) return std::nullopt;
    const auto length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  const auto first = parse_number(first_text);
  if (!first) return std::nullopt;
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::uint64_t last = size - 1;
  if (!last_text.empty()) {
    const auto parsed = parse_number(last_text);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, size - 1);
  }
  return ByteRange{*first, last - *first + 1};
}

}  // namespace corvane::fake_cdn
