#include "logging/connector_log_sink.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log_files.hpp"

namespace corvane::logging {
namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

}  // namespace

std::optional<std::uint32_t> rotated_file_number(std::string_view file_name,
                                                 std::string_view base_name) {
  const std::string prefix = std::string(base_name) + "_r";
  constexpr std::string_view kSuffix = ".log";
  if (file_name.size() < prefix.size() + kSuffix.size() || !file_name.starts_with(prefix) ||
      !file_name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view number =
      file_name.substr(prefix.size(), file_name.size() - prefix.size() - kSuffix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

void ProcessAwareFormatter::format(const spdlog::details::log_msg& msg,
                                   spdlog::memory_buf_t& dest) {
  Record record;
  record.level = from_spdlog(msg.level);
  record.target = msg.source.funcname != nullptr ? msg.source.funcname : "";
  record.file = msg.source.filename != nullptr ? msg.source.filename : "";
  record.line = msg.source.line > 0 ? static_cast<std::uint32_t>(msg.source.line) : 0;
  record.message = std::string_view(msg.payload.data(), msg.payload.size());
  std::string line;
  process_aware_format(line, msg.time, record);
  line.push_back('\n');
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> ProcessAwareFormatter::clone() const {
  return std::make_unique<ProcessAwareFormatter>();
}

ConnectorLogSink::ConnectorLogSink(const std::filesystem::path& dir, std::string_view base_name,
                                   std::uintmax_t rotate_at_bytes,
                                   std::size_t rotated_files_kept)
    : dir_(dir),
      base_name_(base_name),
      rotate_at_bytes_(rotate_at_bytes),
      rotated_files_kept_(rotated_files_kept),
      file_(dir / (std::string(base_name) + "_rCURRENT.log")) {
  set_formatter(std::make_unique<ProcessAwareFormatter>());
}

Result<std::shared_ptr<ConnectorLogSink>> ConnectorLogSink::open(
    const std::filesystem::path& dir, std::string_view base_name, std::uintmax_t rotate_at_bytes,
    std::size_t rotated_files_kept) {
  auto sink =
      std::make_shared<ConnectorLogSink>(dir, base_name, rotate_at_bytes, rotated_files_kept);
  if (Status opened = sink->file_.open(); !opened) return std::move(opened).error();
  return sink;
}

void ConnectorLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string_view bytes(formatted.data(), formatted.size());
  // A write error loses the line; the next line tries again.
  (void)file_.append(
      bytes,
      [this](std::uintmax_t size_on_disk, std::size_t incoming) {
        return size_on_disk > 0 && size_on_disk + incoming > rotate_at_bytes_;
      },
      [this](const std::filesystem::path& current) { rotate(current); });
}

void ConnectorLogSink::rotate(const std::filesystem::path& current) {
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> rotated;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    if (auto number = rotated_file_number(entry.path().filename().string(), base_name_)) {
      rotated.emplace_back(*number, entry.path());
    }
  }
  std::sort(rotated.begin(), rotated.end());
  const std::uint64_t next = rotated.empty() ? 0 : std::uint64_t{rotated.back().first} + 1;
  const std::filesystem::path target = dir_ / fmt::format("{}_r{:05}.log", base_name_, next);
  std::filesystem::rename(current, target, error);
  if (!error) rotated.emplace_back(static_cast<std::uint32_t>(next), target);
  while (rotated.size() > rotated_files_kept_) {
    std::filesystem::remove(rotated.front().second, error);
    rotated.erase(rotated.begin());
  }
}

}  // namespace corvane::logging
