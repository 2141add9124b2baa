#include "diagnostics/fleet_snapshot_lines.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "logging/log_sanitizer.hpp"

namespace corvane::fleet_diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kHighlightMarkers = {
    " error",      " warn",     "[proxy]",  "[daemon]",           "[tunnel]",
    "[scanner]",   "[service]", "[updater]", "[exit]",            "[webview] reload",
    "[auth] health_transition", "[daccapability]", "soap",     "[raat"};

std::optional<nlohmann::json> parse_line(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::string> line_category(const nlohmann::json& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  // A present "cat" decides, even when it is not a text.
  const auto cat = parsed.find("cat");
  const auto chosen = cat != parsed.end() ? cat : parsed.find("category");
  if (chosen == parsed.end() || !chosen->is_string()) return std::nullopt;
  return chosen->get<std::string>();
}

std::string_view level_of(const std::optional<nlohmann::json>& parsed) {
  if (!parsed || !parsed->is_object()) return "info";
  const auto level = parsed->find("level");
  if (level == parsed->end() || !level->is_string()) return "info";
  const auto& text = level->get_ref<const std::string&>();
  if (text == "error") return "error";
  if (text == "warn") return "warn";
  return "info";
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_highlight(std::string_view lowered) {
  return std::any_of(kHighlightMarkers.begin(), kHighlightMarkers.end(),
                     [lowered](std::string_view marker) { return lowered.find(marker) != std::string_view::npos; });
}

SnapshotLine highlight_line(std::string_view raw, std::string_view lowered, const std::string& snapshot_time) {
  const std::string_view level = lowered.find("error") != std::string_view::npos  ? "error"
                                 : lowered.find("warn") != std::string_view::npos ? "warn"
                                                                                  : "info";
  nlohmann::json object = nlohmann::json::object();
  object["cat"] = "raw";
  object["level"] = level;
  object["msg"] = log_sanitizer::sanitize_log_line(utf8::first_code_points(raw, kHighlightMessageChars));
  object["ts"] = snapshot_time;
  return {object.dump(), level, std::string("raw")};
}

// Connector text logs in `dir`, most recently modified first; unreadable times go last.
std::vector<fs::path> text_logs_newest_first(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>> logs;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!utf8::is_valid_utf8(name) || !name.starts_with(logging::kBaseName) || !name.ends_with(".log")) continue;
    std::error_code time_error;
    const auto modified = fs::last_write_time(it->path(), time_error);
    logs.emplace_back(it->path(), time_error ? std::nullopt : std::optional(modified));
  }
  std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    if (a.second && b.second) return *a.second > *b.second;
    return a.second.has_value() && !b.second.has_value();
  });
  std::vector<fs::path> paths;
  for (auto& entry : logs) paths.push_back(std::move(entry.first));
  return paths;
}

// The matching lines of one file from its start, in file order, appended to `kept` until it
// holds `limit`.
void append_highlights_of(const fs::path& path, std::size_t limit, const std::string& snapshot_time,
                          std::vector<SnapshotLine>& kept) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8192> buffer{};
  in.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  std::string line;
  while (kept.size() < limit && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::is_valid_utf8(line)) break;
    const std::string lowered = ascii::lower(line);
    if (!is_highlight(lowered)) continue;
    kept.push_back(highlight_line(line, lowered, snapshot_time));
  }
}

}  // namespace

std::string_view event_level(std::string_view line) { return level_of(parse_line(line)); }

SnapshotLine sanitised_snapshot_line(std::string_view raw) {
  const auto parsed = parse_line(raw);
  return {log_sanitizer::sanitize_log_line(raw), level_of(parsed), parsed ? line_category(*parsed) : std::nullopt};
}

std::vector<SnapshotLine> read_jsonl_files(const std::vector<fs::path>& paths) {
  std::vector<SnapshotLine> lines;
  for (const auto& path : paths) {
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    const auto text = read_utf8_file(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = ascii::trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty()) lines.push_back(sanitised_snapshot_line(line));
    }
  }
  return lines;
}

std::vector<SnapshotLine> read_jsonl_files() { return read_jsonl_files(diagnostic_log::get_all_log_paths()); }

std::vector<SnapshotLine> raw_log_highlights(const fs::path& dir, std::size_t limit) {
  std::error_code error;
  if (limit == 0 || !fs::is_directory(dir, error)) return {};
  const std::string snapshot_time = time::rfc3339_local_millis(std::chrono::system_clock::now());
  const auto logs = text_logs_newest_first(dir);
  // The newest file from its start, then the one before it, until the limit.
  std::vector<SnapshotLine> kept;
  for (std::size_t index = 0; index < std::min<std::size_t>(2, logs.size()) && kept.size() < limit; ++index) {
    append_highlights_of(logs[index], limit, snapshot_time, kept);
  }
  return kept;
}

std::vector<SnapshotLine> raw_log_highlights(std::size_t limit) { return raw_log_highlights(logging::log_dir(), limit); }

std::string cap_snapshot_lines(const std::vector<SnapshotLine>& lines, std::size_t budget) {
  std::vector<const SnapshotLine*> kept;
  std::size_t remaining = budget;
  const auto take = [&kept, &remaining](const SnapshotLine& line) {
    if (line.text.size() >= remaining) return false;
    remaining -= line.text.size() + 1;
    kept.push_back(&line);
    return true;
  };
  bool all_kept = true;
  for (const auto& line : lines) all_kept = take(line) && all_kept;
  if (!all_kept) {
    kept.clear();
    remaining = budget;
    const auto is_playback = [](const SnapshotLine& line) {
      return line.category == "playback" || line.category == "js:playback";
    };
    for (const auto& line : lines) {
      if (line.level == "error") take(line);
    }
    for (const auto& line : lines) {
      if (line.level == "warn") take(line);
    }
    for (const auto& line : lines) {
      if (line.level == "info" && is_playback(line)) take(line);
    }
    for (const auto& line : lines) {
      if (line.level == "info" && !is_playback(line)) take(line);
    }
  }
  std::string text;
  for (const SnapshotLine* line : kept) {
    if (line != kept.front()) text.push_back('\n');
    text += line->text;
  }
  return text;
}

}  // namespace corvane::fleet_diagnostics
