#include "upnp/url_reference.hpp"

#include <cctype>
#include <vector>

#include "common/ascii.hpp"

namespace corvane::upnp {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool has_only_uri_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
      case '%':
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
        break;
      default: break;
    }
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

std::string merge_paths(const UrlComponents& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const auto last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, last + 1) + std::string(reference_path);
}

}  // namespace

std::optional<UrlComponents> split_url_reference(std::string_view text) {
  if (!has_only_uri_characters(text)) return std::nullopt;
  UrlComponents parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const auto scheme = text.substr(0, colon);
    if (!valid_scheme(scheme)) return std::nullopt;
    parts.scheme = std::string(scheme);
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find('/');
    parts.authority = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  parts.path = std::string(text);
  return parts;
}

std::string join_url_components(const UrlComponents& components) {
  std::string url;
  if (components.scheme) url += *components.scheme + ":";
  if (components.authority) url += "//" + *components.authority;
  url += components.path;
  if (components.query) url += "?" + *components.query;
  if (components.fragment) url += "#" + *components.fragment;
  return url;
}

std::optional<std::string> resolve_url_reference(std::string_view base_text, std::string_view reference_text) {
  const auto base = split_url_reference(base_text);
  const auto reference = split_url_reference(reference_text);
  if (!base || !reference || !base->scheme) return std::nullopt;
  UrlComponents target;
  if (reference->scheme) {
    target = *reference;
    target.path = remove_dot_segments(reference->path);
  } else {
    target.scheme = base->scheme;
    if (reference->authority) {
      target.authority = reference->authority;
      target.path = remove_dot_segments(reference->path);
      target.query = reference->query;
    } else {
      target.authority = base->authority;
      if (reference->path.empty()) {
        target.path = base->path;
        target.query = reference->query ? reference->query : base->query;
      } else {
        target.path = reference->path.front() == '/' ? remove_dot_segments(reference->path)
                                                     : remove_dot_segments(merge_paths(*base, reference->path));
        target.query = reference->query;
      }
    }
    target.fragment = reference->fragment;
  }
  return join_url_components(target);
}

std::optional<std::string> url_scheme(std::string_view url) {
  const auto parts = split_url_reference(url);
  if (!parts || !parts->scheme) return std::nullopt;
  return ascii::lower(*parts->scheme);
}

std::optional<std::string> url_host(std::string_view url) {
  const auto parts = split_url_reference(url);
  if (!parts || !parts->scheme || !parts->authority) return std::nullopt;
  std::string_view authority = *parts->authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool same_host(std::string_view a, std::string_view b) { return ascii::iequals(a, b); }

}  // namespace corvane::upnp
