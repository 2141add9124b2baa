#include "logging/log_sanitizer.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::log_sanitizer {
namespace {

bool ends_secret_value(char c) {
  return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == ';';
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == '\\') {
      escaped.append("\\\\");
    } else if (byte < 0x20 || byte == 0x7F) {
      escaped.append("\\x");
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0xF]);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // The C1 controls in UTF-8 (U+0080 to U+009F); some terminals obey U+009B as CSI.
      escaped.append("\\u00");
      escaped.push_back(kHex[next >> 4]);
      escaped.push_back(kHex[next & 0xF]);
      ++i;
    } else {
      escaped.push_back(static_cast<char>(byte));
    }
  }
  return escaped;
}

std::string redact_stream_target(std::string_view target) {
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const auto stream_at = path.rfind("/stream/");
  if (stream_at == std::string_view::npos) return std::string(target);

  std::string redacted(path.substr(0, stream_at + 8));
  std::string_view tail = path.substr(stream_at + 8);
  const auto first_slash = tail.find('/');
  if (first_slash == std::string_view::npos) {
    redacted.append(tail);
  } else {
    redacted.append(tail.substr(0, first_slash + 1));
    tail.remove_prefix(first_slash + 1);
    const auto second_slash = tail.find('/');
    redacted.append("[redacted]");
    if (second_slash != std::string_view::npos) redacted.append(tail.substr(second_slash));
  }
  if (question != std::string_view::npos) {
    redacted.push_back('?');
    std::string_view query = target.substr(question + 1);
    bool first = true;
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (!first) redacted.push_back('&');
      first = false;
      redacted.append(piece.starts_with("token=") ? std::string_view("token=[redacted]") : piece);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return redacted;
}

std::string redact_stream_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return redact_stream_target(url);
  const auto path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, path_start)) + redact_stream_target(url.substr(path_start));
}

std::string redact_request_line(std::string_view request_line) {
  const auto method_at = request_line.find_first_not_of(ascii::kWhitespace);
  const auto method_end = request_line.find_first_of(ascii::kWhitespace, method_at);
  const auto target_at = request_line.find_first_not_of(ascii::kWhitespace, method_end);
  if (target_at == std::string_view::npos) return std::string(request_line);
  const std::string_view rest = request_line.substr(target_at);
  const std::string_view target = rest.substr(0, rest.find_first_of(ascii::kWhitespace));
  std::string line(request_line.substr(0, target_at));
  line.append(redact_stream_target(target));
  line.append(request_line.substr(target_at + target.size()));
  return line;
}

std::string redact_stream_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto rest = text.substr(at);
    const auto stream = rest.starts_with("/stream/");
    std::string_view key;
    for (const std::string_view candidate : {"token=", "sig=", "exp="}) {
      if (rest.starts_with(candidate) && (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1])))) {
        key = candidate;
      }
    }
    if (stream || !key.empty()) {
      std::size_t end = at;
      while (end < text.size() && !ends_secret_value(text[end]) && text[end] != '?') ++end;
      if (!key.empty()) {
        out.append(key);
        if (end > at + key.size()) out.append("[redacted]");
      } else {
        out.append(redact_stream_target(text.substr(at, end - at)));
      }
      at = end;
      continue;
    }
    out.push_back(text[at]);
    ++at;
  }
  return out;
}


namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedExport = "[REDACTED]";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kLongTokenBytes = 24;
constexpr std::size_t kShortestRedactedBearer = 9;

constexpr std::array<std::string_view, 2> kShieldedFields = {"gpu_adapter", "gpu_driver_version"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAppFolderRewrites = {{
    {".local/share/corvane", ".local/share/[app]"},
    {".local/state/corvane", ".local/state/[app]"},
    {".cache/corvane", ".cache/[app]"},
}};

constexpr std::array<std::string_view, 4> kLineJsonCredentialFields = {
    "refresh_token", "access_token", "Authorization", "authorization"};

constexpr std::array<std::string_view, 12> kExportKeys = {
    "password",    "api_key",       "api-key",      "app_secret",
    "qobuz_app_secret", "qobuz_password", "fingerprint", "device_fingerprint",
    "refresh_token", "access_token", "token",        "client_secret"};

constexpr std::array<std::string_view, 3> kExportSeparators = {": ", ":", "="};

constexpr std::array<std::string_view, 14> kExportJsonCredentialFields = {
    "refresh_token", "access_token", "Authorization", "authorization", "password",
    "api_key",       "app_secret",   "qobuz_app_secret", "qobuz_app_id", "fingerprint",
    "device_fingerprint", "client_secret", "credential", "credentials"};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    table[static_cast<std::size_t>(byte)] = is_alnum(c) || c == '_' || c == '.' || c == '-';
  }
  return table;
}();
bool is_token_char(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }
bool is_email_local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_email_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

// Byte length of the Unicode White_Space character starting at `at`, 0 when there is none.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
  if (lead == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (lead == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;
  if (lead == 0xE2 && byte(at + 1) == 0x80) {
    const unsigned last = byte(at + 2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
  }
  if (lead == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;
  if (lead == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;
  return 0;
}

// The first position at or after `from` holding white space or one of `stops`; the end when none.
std::size_t find_value_end(std::string_view text, std::size_t from, std::string_view stops) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (stops.find(text[i]) != std::string_view::npos || white_space_length(text, i) > 0) {
      return i;
    }
  }
  return text.size();
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t position = 0;
  for (std::size_t found; (found = text.find(from, position)) != std::string_view::npos;) {
    out.append(text.substr(position, found - position)).append(to);
    position = found + from.size();
  }
  out.append(text.substr(position));
  return out;
}

std::string cap_line(std::string line) {
  if (line.size() <= kMaxLineBytes) return line;
  std::size_t cut = kMaxLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line.append(kEllipsis);
  return line;
}

// Lines at "\n", a "\r" before it dropped, no empty last line for a final "\n".
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      visit(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    start = end + 1;
  }
}

// True when the quoted name directly before the colon at `colon` (`"name":`, `'name':`) is one
// of `field_names`.
bool quoted_name_before_is_field(std::string_view text, std::size_t colon,
                                 std::span<const std::string_view> field_names) {
  if (colon < 2) return false;
  const char quote = text[colon - 1];
  if (quote != '"' && quote != '\'') return false;
  const std::size_t open = text.rfind(quote, colon - 2);
  if (open == std::string_view::npos) return false;
  const std::string_view name = text.substr(open + 1, colon - 2 - open);
  for (std::string_view field : field_names) {
    if (name == field) return true;
  }
  return false;
}

// True when some quoted name before a colon is one of `field_names`: every pattern of
// `redact_json_string_fields` holds one, so without it that step has nothing to do.
bool holds_quoted_field_name(std::string_view text, std::span<const std::string_view> field_names) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (quoted_name_before_is_field(text, colon, field_names)) return true;
  }
  return false;
}

// True when some export key, in any case, stands directly before a ":" or "=": every needle of
// the key-value pass is a key followed by a separator beginning with one of them.
bool holds_export_key_before_separator(std::string_view text) {
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at] != ':' && text[at] != '=') continue;
    const std::string_view before = text.substr(0, at);
    const char last = ascii::lower(before.back());
    for (std::string_view key : kExportKeys) {
      if (key.back() == last && ascii::iends_with(before, key)) return true;
    }
  }
  return false;
}

// True when `text` holds a run of token characters long enough for `redact_long_tokens`.
bool has_long_token_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = is_token_char(c) ? run + 1 : 0;
    if (run >= kLongTokenBytes) return true;
  }
  return false;
}

std::string join_lines(const std::vector<std::string>& lines, std::size_t first = 0) {
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string shield_placeholder(std::size_t index) {
  return "__CORVANE_GPU_" + std::to_string(index) + "__";
}

// Lines that write or return stored credentials say too much to be worth sanitising.
bool is_credential_line(std::string_view line) {
  const std::string lower = ascii::lower(line);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  return (has("auth.json") && (has("refresh_token") || has("access_token"))) ||
         (has("returning credentials") && has("refresh_token")) ||
         (has("writing credentials") && has("refresh_token"));
}

// The keys are lower case; the line is lowered once and again only after a replacement, and a
// key absent from the line skips its three separators.
std::string redact_export_key_values(std::string text) {
  if (!holds_export_key_before_separator(text)) return text;
  std::string lowered = ascii::lower(text);
  for (std::string_view key : kExportKeys) {
    if (lowered.find(key) == std::string::npos) continue;
    for (std::string_view separator : kExportSeparators) {
      const std::string needle = std::string(key) + std::string(separator);
      const std::size_t found = lowered.find(needle);
      if (found == std::string::npos) continue;
      const std::size_t value_start = found + needle.size();
      if (value_start >= text.size()) continue;
      const std::size_t value_end = find_value_end(text, value_start, ",]}");
      if (value_end > value_start) {
        text.replace(value_start, value_end - value_start, kRedactedExport);
        lowered = ascii::lower(text);
      }
    }
  }
  return text;
}

constexpr std::uint8_t kTokenByte = 1;
constexpr std::uint8_t kPatternStartByte = 2;
// What the export line scan needs to know of each byte: whether it extends a token run and
// whether a pattern of the chain can start at it.
constexpr std::array<std::uint8_t, 256> kScanBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    if (kTokenBytes[byte]) table[byte] |= kTokenByte;
  }
  for (const char c : std::string_view("\\@/\"hBb[:=")) {
    table[static_cast<unsigned char>(c)] |= kPatternStartByte;
  }
  return table;
}();

// The last bytes of the export keys (all lower case): a separator after any other byte, in
// either case, ends no key.
constexpr std::array<bool, 256> kExportKeyLastBytes = [] {
  std::array<bool, 256> table{};
  for (std::string_view key : kExportKeys) table[static_cast<unsigned char>(key.back())] = true;
  return table;
}();

// One pass over an export line for the first place where any step of the chain could match:
// each step's own check is a necessary condition for it to change anything, so a line that
// holds none of them leaves the chain unchanged apart from the line cap. The checks are those
// of `sanitize_line` in support mode and of the export passes after it.
bool export_line_needs_steps(std::string_view line) {
  const auto holds_at = [&line](std::size_t at, std::string_view needle) {
    return line.substr(at, needle.size()) == needle;
  };
  // Every check only ever answers true, so the order they are made in does not matter: a run
  // of token bytes is measured when it ends, and a plain token byte costs one look-up.
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    const std::uint8_t kind = kScanBytes[static_cast<unsigned char>(c)];
    if (kind == kTokenByte) continue;
    if ((kind & kTokenByte) == 0) {
      if (at - run_start >= kLongTokenBytes) return true;
      run_start = at + 1;
    }
    if ((kind & kPatternStartByte) == 0) continue;
    switch (c) {
      case '\\':
      case '@':
        return true;
      case '/':
        if (holds_at(at, "/Users/") || holds_at(at, "/home/") || holds_at(at, "/corvane")) return true;
        break;
      case '"':
        if (holds_at(at, "\"gpu_")) return true;
        break;
      case 'h':
        if (holds_at(at, "http")) return true;
        break;
      case 'B':
      case 'b':
        if (holds_at(at, "Bearer ") || holds_at(at, "bearer ")) return true;
        break;
      case '[':
        if (holds_at(at, kRedacted)) return true;
        break;
      case ':':
      case '=': {
        if (at == 0) break;
        const std::string_view before = line.substr(0, at);
        const char last = ascii::lower(before.back());
        if (kExportKeyLastBytes[static_cast<unsigned char>(last)]) {
          for (std::string_view key : kExportKeys) {
            if (key.back() == last && ascii::iends_with(before, key)) return true;
          }
        }
        // The export's credential fields hold every field name of the line step.
        if (c == ':' && quoted_name_before_is_field(line, at, kExportJsonCredentialFields)) return true;
        break;
      }
      default:
        break;
    }
  }
  return line.size() - run_start >= kLongTokenBytes;
}

}  // namespace

std::string through_hardware_shield(
    std::string_view line, const std::function<std::string(std::string_view)>& transform) {
  // Every shield pattern begins with the quoted field name's first five bytes.
  if (line.find("\"gpu_") == std::string_view::npos) return transform(line);
  std::string shielded(line);
  std::vector<std::string> stash;
  for (std::string_view field : kShieldedFields) {
    const std::string quoted = "\"" + std::string(field) + "\":";
    for (const std::string& pattern : {quoted + "\"", quoted + " \""}) {
      std::size_t position = 0;
      for (;;) {
        const std::size_t found = shielded.find(pattern, position);
        if (found == std::string::npos) break;
        const std::size_t value_start = found + pattern.size();
        const std::size_t value_end = shielded.find('"', value_start);
        if (value_end == std::string::npos) break;
        const std::string placeholder = shield_placeholder(stash.size());
        stash.push_back(shielded.substr(value_start, value_end - value_start));
        shielded.replace(value_start, value_end - value_start, placeholder);
        position = value_start + placeholder.size() + 1;
      }
    }
  }
  std::string result = transform(shielded);
  for (std::size_t index = 0; index < stash.size(); ++index) {
    result = replace_all(result, shield_placeholder(index), stash[index]);
  }
  return result;
}

std::string mask_path_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  std::string_view rest = text;
  for (std::size_t found; (found = rest.find(prefix)) != std::string_view::npos;) {
    out.append(rest.substr(0, found)).push_back('~');
    const std::string_view after = rest.substr(found + prefix.size());
    const std::size_t separator = after.find('/');
    rest = separator == std::string_view::npos ? std::string_view() : after.substr(separator + 1);
  }
  out.append(rest);
  return out;
}

std::string mask_windows_users(std::string_view text) {
  constexpr std::string_view kPrefix = "c:\\users\\";
  // Lower-casing keeps byte offsets, so one lowered copy serves every search.
  const std::string lowered = ascii::lower(text);
  std::string out;
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = lowered.find(kPrefix, position);
    if (found == std::string::npos) break;
    out.append(text.substr(position, found - position)).push_back('~');
    const std::size_t separator = lowered.find('\\', found + kPrefix.size());
    position = separator == std::string::npos ? text.size() : separator + 1;
  }
  out.append(text.substr(position));
  return out;
}

std::string redact_emails(std::string_view text) {
  std::string out;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t at = text.find('@', position);
    if (at == std::string_view::npos) break;
    std::size_t local_start = at;
    while (local_start > position && is_email_local_char(text[local_start - 1])) --local_start;
    std::size_t domain_end = at + 1;
    while (domain_end < text.size() && is_email_domain_char(text[domain_end])) ++domain_end;
    const std::string_view domain = text.substr(at + 1, domain_end - at - 1);
    if (local_start < at && domain.size() >= 3 && domain.find('.') != std::string_view::npos) {
      out.append(text.substr(position, local_start - position)).append(kRedacted);
      position = domain_end;
    } else {
      // No address can start before this at sign any more: its local part would contain it.
      out.append(text.substr(position, at + 1 - position));
      position = at + 1;
    }
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

std::string redact_ipv4(std::string_view text) {
  // The end of a dotted quad starting at `start`, if one does.
  const auto match_at = [&](std::size_t start) -> std::size_t {
    std::size_t position = start;
    for (int octet = 0; octet < 4; ++octet) {
      const std::size_t digits_start = position;
      while (position < text.size() && is_digit(text[position])) ++position;
      const std::size_t digits = position - digits_start;
      if (digits == 0 || digits > 3) return std::string_view::npos;
      int value = 0;
      for (std::size_t i = digits_start; i < position; ++i) value = value * 10 + (text[i] - '0');
      if (value > 255) return std::string_view::npos;
      if (octet < 3) {
        if (position >= text.size() || text[position] != '.') return std::string_view::npos;
        ++position;
      }
    }
    return position;
  };
  std::string out;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t digit = text.find_first_of("0123456789", position);
    if (digit == std::string_view::npos) break;
    out.append(text.substr(position, digit - position));
    const std::size_t end = match_at(digit);
    if (end != std::string_view::npos) {
      out.append("[ip]");
      position = end;
    } else {
      out.push_back(text[digit]);
      position = digit + 1;
    }
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

std::string redact_url_patterns(std::string_view text, bool stream_path_is_tunnel) {
  const std::array<std::string_view, 3> markers = {kQuickTunnelHostWord, kNamedTunnelDomain,
                                                   kBackendApiDomain};
  std::string out;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t scheme = text.find("http", position);
    if (scheme == std::string_view::npos) break;
    const std::string_view rest = text.substr(scheme);
    if (!rest.starts_with("https://") && !rest.starts_with("http://")) {
      out.append(text.substr(position, scheme + 1 - position));
      position = scheme + 1;
      continue;
    }
    out.append(text.substr(position, scheme - position));
    position = scheme;
    const std::size_t end = find_value_end(text, position, "\"')");
    const std::string_view url = text.substr(position, end - position);
    const std::string lower = ascii::lower(url);
    bool is_tunnel = stream_path_is_tunnel && lower.find("/stream/") != std::string::npos;
    for (std::string_view marker : markers) {
      is_tunnel = is_tunnel || lower.find(marker) != std::string::npos;
    }
    if (is_tunnel) {
      out.append("[tunnel]");
    } else {
      out.append(url.substr(0, url.find('?')));
    }
    position = end;
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

std::string redact_json_string_fields(std::string_view text,
                                      std::span<const std::string_view> field_names) {
  std::string out(text);
  for (std::string_view field : field_names) {
    // Replacements put only "[redacted]" into the text, so a name absent now stays absent.
    if (out.find(field) == std::string::npos) continue;
    const std::string name(field);
    for (const std::string& pattern :
         {"\"" + name + "\": \"", "\"" + name + "\":\"", "'" + name + "': '"}) {
      const char quote = pattern.back();
      std::size_t position = 0;
      for (;;) {
        const std::size_t found = out.find(pattern, position);
        if (found == std::string::npos) break;
        const std::size_t value_start = found + pattern.size();
        const std::size_t value_end = out.find(quote, value_start);
        if (value_end == std::string::npos) break;
        out.replace(value_start, value_end - value_start, kRedacted);
        position = value_start + kRedacted.size() + 1;
      }
    }
  }
  return out;
}

std::string redact_bearer_tokens(std::string_view text) {
  std::string out(text);
  for (std::string_view scheme : {std::string_view("Bearer "), std::string_view("bearer ")}) {
    std::size_t position = 0;
    for (;;) {
      const std::size_t found = out.find(scheme, position);
      if (found == std::string::npos) break;
      const std::size_t token_start = found + scheme.size();
      const std::size_t token_end = find_value_end(out, token_start, "\"',");
      if (token_end - token_start >= kShortestRedactedBearer) {
        out.replace(token_start, token_end - token_start, kRedacted);
        position = token_start + kRedacted.size();
      } else {
        position = token_end;
      }
    }
  }
  return out;
}

std::string redact_long_tokens(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    if (!is_token_char(text[position])) {
      ++position;
      continue;
    }
    const std::size_t run_start = position;
    while (position < text.size() && is_token_char(text[position])) ++position;
    if (position - run_start >= kLongTokenBytes) {
      out.append(text.substr(copied, run_start - copied)).append(kRedacted);
      copied = position;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string sanitize_line(std::string_view line, Mode mode) {
  return through_hardware_shield(line, [mode](std::string_view shielded) {
    // Most lines hold nothing to redact: a step runs only when the text holds a byte or word
    // that every one of its matches needs, so such lines are copied once, not once per step.
    std::string text(shielded);
    const auto holds = [&text](std::string_view needle) { return text.find(needle) != std::string::npos; };
    if (holds("/Users/")) text = mask_path_prefix(text, "/Users/");
    if (holds("/home/")) text = mask_path_prefix(text, "/home/");
    if (holds("\\")) text = mask_windows_users(text);
    if (holds("/corvane")) {
      for (const auto& [from, to] : kAppFolderRewrites) {
        if (holds(from)) text = replace_all(text, from, to);
      }
    }
    if (holds("@")) text = redact_emails(text);
    if (mode == Mode::Fleet) {
      if (holds(".")) text = redact_ipv4(text);
      if (holds("http")) text = redact_url_patterns(text, /*stream_path_is_tunnel=*/true);
    } else if (holds("http")) {
      text = redact_url_patterns(text, /*stream_path_is_tunnel=*/false);
    }
    if (holds_quoted_field_name(text, kLineJsonCredentialFields)) {
      text = redact_json_string_fields(text, kLineJsonCredentialFields);
    }
    if (holds("Bearer ") || holds("bearer ")) text = redact_bearer_tokens(text);
    if (has_long_token_run(text)) text = redact_long_tokens(text);
    return cap_line(std::move(text));
  });
}

std::string sanitize_log_line(std::string_view line) {
  try {
    return sanitize_line(line, Mode::Fleet);
  } catch (...) {
    CORVANE_LOG_WARN(kTarget, "[log_sanitizer] fleet log line sanitize panicked \u2014 omitting line");
    return "[log line omitted]";
  }
}

std::string sanitize_support_log_line(std::string_view line) {
  return sanitize_line(line, Mode::Support);
}

std::string sanitize_support_log_text_inner(std::string_view text) {
  std::vector<std::string> kept;
  for_each_line(text, [&kept](std::string_view line) {
    if (!is_credential_line(line)) kept.push_back(sanitize_support_log_line(line));
  });
  const std::size_t first = kept.size() > kMaxSupportLines ? kept.size() - kMaxSupportLines : 0;
  return join_lines(kept, first);
}

std::optional<std::string> sanitize_support_log_text(std::string_view text) {
  try {
    return sanitize_support_log_text_inner(text);
  } catch (...) {
    CORVANE_LOG_WARN(kTarget,
                     "[log_sanitizer] support log sanitize panicked \u2014 omitting attachment");
    return std::nullopt;
  }
}

std::string sanitize_diagnostics_export_line(std::string_view line) {
  if (!export_line_needs_steps(line)) return cap_line(std::string(line));
  return sanitize_diagnostics_export_line_by_steps(line);
}

std::string sanitize_diagnostics_export_line_by_steps(std::string_view line) {
  try {
    std::string text = sanitize_line(line, Mode::Support);
    text = redact_export_key_values(std::move(text));
    if (holds_quoted_field_name(text, kExportJsonCredentialFields)) {
      text = redact_json_string_fields(text, kExportJsonCredentialFields);
    }
    if (text.find(kRedacted) == std::string::npos) return text;
    return replace_all(text, kRedacted, kRedactedExport);
  } catch (...) {
    return std::string(kRedactedExport);
  }
}

void append_sanitized_diagnostics_export_text(std::string& out, std::string_view text) {
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    // Most lines hold nothing to redact: they go into `out` capped, with no copy of their own.
    if (export_line_needs_steps(line)) {
      out.append(sanitize_diagnostics_export_line_by_steps(line));
    } else if (line.size() <= kMaxLineBytes) {
      out.append(line);
    } else {
      out.append(cap_line(std::string(line)));
    }
  });
}

std::string sanitize_diagnostics_export_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized_diagnostics_export_text(out, text);
  return out;
}

}  // namespace corvane::log_sanitizer
