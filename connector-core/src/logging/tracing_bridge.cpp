#include "logging/tracing_bridge.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "diagnostics/startup_timing.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"

namespace corvane::tracing_bridge {
namespace {

using tracing::Level;

constexpr std::string_view kEngineTarget = "corvane_local";
constexpr std::string_view kBootPhaseTarget = "corvane_local::boot_e4";

std::optional<Level> parse_level(std::string_view text) {
  const std::string lowered = ascii::lower(text);
  if (lowered == "error") return Level::Error;
  if (lowered == "warn") return Level::Warn;
  if (lowered == "info") return Level::Info;
  if (lowered == "debug") return Level::Debug;
  if (lowered == "trace") return Level::Trace;
  return std::nullopt;
}

bool is_valid_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// `target` is `prefix` or a module below it.
bool target_under(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

logging::Level text_level(Level level) {
  switch (level) {
    case Level::Error: return logging::Level::Error;
    case Level::Warn: return logging::Level::Warn;
    case Level::Info: return logging::Level::Info;
    case Level::Debug: return logging::Level::Debug;
    case Level::Trace: return logging::Level::Trace;
  }
  return logging::Level::Info;
}

}  // namespace

// ---- filter -------------------------------------------------------------------------------

Result<EventFilter> EventFilter::parse(std::string_view text) {
  EventFilter filter;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = ascii::trim(text.substr(0, comma), ascii::kBlank);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return Error("invalid filter directive: " + std::string(part));
      filter.default_level_ = *level;
      continue;
    }
    const std::string_view target = ascii::trim(part.substr(0, equals), ascii::kBlank);
    auto level = parse_level(ascii::trim(part.substr(equals + 1), ascii::kBlank));
    if (!is_valid_target(target) || !level) {
      return Error("invalid filter directive: " + std::string(part));
    }
    filter.directives_.emplace_back(std::string(target), *level);
  }
  return filter;
}

bool EventFilter::enabled(Level level, std::string_view target) const {
  std::size_t best_length = 0;
  std::optional<Level> chosen = default_level_;
  for (const auto& [prefix, directive_level] : directives_) {
    if (target_under(target, prefix) && prefix.size() >= best_length) {
      best_length = prefix.size();
      chosen = directive_level;
    }
  }
  return chosen && level <= *chosen;
}

Level EventFilter::max_level() const {
  Level most = default_level_.value_or(Level::Error);
  for (const auto& directive : directives_) {
    if (directive.second > most) most = directive.second;
  }
  return most;
}

// ---- visitor and classifiers --------------------------------------------------------------

void EventVisitor::record(const tracing::Field& field) {
  if (field.is_text) {
    if (field.name == "message") {
      message_ = field.value;
    } else {
      fields_.emplace_back(field.name, field.value);
    }
    return;
  }
  if (field.name == "message") {
    message_ = strip_quotes(field.value);
  } else {
    fields_.emplace_back(field.name, field.value);
  }
}

void EventVisitor::record_all(const tracing::Event& event) {
  message_ = std::string(event.message);
  for (const auto& field : event.fields) record(field);
}

std::optional<std::string> EventVisitor::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (field_name == name) return value;
  }
  return std::nullopt;
}

std::string EventVisitor::into_line() const {
  std::string line = message_;
  for (const auto& [name, value] : fields_) {
    if (!line.empty()) line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

std::optional<std::string_view> engine_warn_class(std::string_view line) {
  struct Rule {
    std::initializer_list<std::string_view> fragments;
    std::string_view warn_class;
  };
  static const Rule rules[] = {
      {{"migration", "schema", "no such column"}, "schema"},
      {{"lock", "busy"}, "lock"},
      {{"timeout", "stalled", "stuck"}, "io_timeout"},
      {{"disk", "space", "enospc"}, "disk"},
      {{"permission", "denied", "eacces"}, "permission"},
      {{"corrupt", "malformed"}, "integrity"},
  };
  const std::string lowered = ascii::lower(line);
  for (const Rule& rule : rules) {
    for (std::string_view fragment : rule.fragments) {
      if (contains(lowered, fragment)) return rule.warn_class;
    }
  }
  return std::nullopt;
}

bool engine_info_is_curated(std::string_view line) {
  for (std::string_view fragment :
       {"[migration] phase", "[migration] run started", "[migration] completed"}) {
    if (contains(line, fragment)) return true;
  }
  if (contains(line, "walk: entering dir") || contains(line, "walk: indexing audio file")) {
    return false;
  }
  for (std::string_view prefix :
       {"walk: begin", "walk: heartbeat", "walk: committing", "walk: filesystem pass complete",
        "walk: batch committed", "walk: finished", "reconcile: begin", "reconcile: committed"}) {
    if (line.starts_with(prefix)) return true;
  }
  for (std::string_view fragment :
       {"job queue drained", "claimed job", "skipped job", "writer batch flush",
        "write mutex busy", "applied database migration", "starting corvane local server"}) {
    if (contains(line, fragment)) return true;
  }
  return false;
}

std::uint64_t parse_duration_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void maybe_record_boot_e4_lifecycle(const EventVisitor& visitor, const Outputs& outputs) {
  if (!outputs.phase_event) return;
  const std::string& message = visitor.message();
  if (contains(message, "[migration] phase")) {
    std::string detail = "version=" + visitor.field("version").value_or("unknown") +
                         " step=" + visitor.field("phase").value_or("unknown");
    if (auto attempt = visitor.field("attempt")) detail += " attempt=" + *attempt;
    outputs.phase_event("migration_resume_step", detail);
  } else if (contains(message, "[migration] run started")) {
    outputs.phase_event("migration_resume",
                        "action=run_started attempt=" + visitor.field("attempt").value_or("0"));
  } else if (contains(message, "[migration] completed")) {
    outputs.phase_event("migration_resume", "action=completed");
  } else if (message.starts_with("walk: begin")) {
    outputs.phase_event("scan_walk", "phase=begin");
  } else if (message.starts_with("walk: filesystem pass complete")) {
    outputs.phase_event("scan_walk", "phase=filesystem_complete");
  } else if (message.starts_with("walk: finished")) {
    outputs.phase_event("scan_walk", "phase=finished");
  } else if (message.starts_with("reconcile: begin")) {
    outputs.phase_event("scan_reconcile", "phase=begin");
  } else if (message.starts_with("reconcile: committed")) {
    outputs.phase_event("scan_reconcile", "phase=committed");
  }
}

// ---- the layer ----------------------------------------------------------------------------

void ConnectorLogLayer::on_event(const tracing::Event& event) {
  const std::string_view target = event.target;
  if (target.size() < 5) return;

  if (target.starts_with(logging::kTagReaderTarget)) {
    if (event.level != Level::Warn) return;
    EventVisitor visitor;
    visitor.record_all(event);
    const std::string line = visitor.into_line();
    if (line.empty()) return;
    if (outputs_.tag_reader_warn_class && outputs_.record_scan_tag_warn) {
      if (auto warn_class = outputs_.tag_reader_warn_class(line);
          warn_class && outputs_.record_scan_tag_warn(*warn_class, line)) {
        return;
      }
    }
    if (outputs_.text_log) {
      outputs_.text_log(logging::Level::Warn, "[" + std::string(logging::kTagReaderTarget) + "] " +
                                                  log_sanitizer::sanitize_log_line(line));
    }
    return;
  }

  if (target == kBootPhaseTarget) {
    EventVisitor visitor;
    visitor.record_all(event);
    const std::string phase = visitor.field("phase").value_or("engine");
    const std::uint64_t duration = parse_duration_ms(visitor.field("duration_ms").value_or(""));
    const std::optional<std::string> detail = visitor.field("detail");
    const std::uint64_t now = outputs_.boot_elapsed_ms ? outputs_.boot_elapsed_ms() : 0;
    const std::uint64_t start = now > duration ? now - duration : 0;
    if (outputs_.record_engine_phase) {
      outputs_.record_engine_phase(phase, start, duration,
                                   detail ? std::optional<std::string_view>(*detail) : std::nullopt);
    }
    return;
  }

  if (!target.starts_with(kEngineTarget)) return;
  EventVisitor visitor;
  visitor.record_all(event);
  maybe_record_boot_e4_lifecycle(visitor, outputs_);
  const std::string line = visitor.into_line();
  if (line.empty()) return;
  switch (event.level) {
    case Level::Error:
    case Level::Warn:
      break;
    case Level::Info:
      if (!engine_info_is_curated(line)) return;
      break;
    case Level::Debug:
    case Level::Trace:
      return;
  }
  const std::string sanitized = log_sanitizer::sanitize_log_line(line);
  if (outputs_.text_log) {
    std::string prefix = "[engine] ";
    if (event.level == Level::Warn) {
      if (auto warn_class = engine_warn_class(line)) {
        prefix = "[engine:" + std::string(*warn_class) + "] ";
      }
    }
    outputs_.text_log(text_level(event.level), prefix + sanitized);
  }
  if (outputs_.diagnostic) outputs_.diagnostic(sanitized, target);
}

namespace {

// The program's scan warning session, held weakly: the log subscriber is the process's and
// outlives any library.
struct TagWarningRoute {
  std::mutex mutex;  // guards session
  std::weak_ptr<local::scanner::warn_session::WarnSession> session;
};

TagWarningRoute& tag_warning_route() {
  static TagWarningRoute route;
  return route;
}

}  // namespace

void record_tag_reader_warnings_in(std::weak_ptr<local::scanner::warn_session::WarnSession> session) {
  TagWarningRoute& route = tag_warning_route();
  std::lock_guard lock(route.mutex);
  route.session = std::move(session);
}

Outputs process_outputs() {
  Outputs outputs;
  outputs.tag_reader_warn_class = [](std::string_view line) -> std::optional<std::string> {
    const auto warn_class = local::scanner::warn_session::tag_reader_warn_class(line);
    if (!warn_class) return std::nullopt;
    return std::string(*warn_class);
  };
  outputs.record_scan_tag_warn = [](std::string_view warn_class, std::string_view line) {
    std::shared_ptr<local::scanner::warn_session::WarnSession> session;
    {
      TagWarningRoute& route = tag_warning_route();
      std::lock_guard lock(route.mutex);
      session = route.session.lock();
    }
    if (!session) return false;
    local::scanner::warn_session::record_scan_tag_warn(*session, warn_class, std::nullopt, line);
    return true;
  };
  outputs.text_log = [](logging::Level level, std::string_view line) {
    logging::write(level, kTarget, line);
  };
  outputs.diagnostic = [](std::string_view message, std::string_view engine_target) {
    diagnostic_log::log("info", "library", message,
                        nlohmann::json{{"engine_target", std::string(engine_target)}});
  };
  outputs.phase_event = [](std::string_view phase, std::string_view detail) {
    boot_e4_timing::phase_event(phase, detail);
  };
  outputs.record_engine_phase = [](std::string_view phase, std::uint64_t start_ms,
                                   std::uint64_t duration_ms,
                                   std::optional<std::string_view> detail) {
    boot_e4_timing::record_engine_phase(phase, start_ms, duration_ms, detail);
  };
  outputs.boot_elapsed_ms = [] { return boot_e4_timing::elapsed_ms(); };
  return outputs;
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto filter = EventFilter::parse(kFilterText);
    if (!filter) {
      std::fprintf(stderr, "[tracing_bridge] filter parse failed: %s\n",
                   filter.error().message.c_str());
      filter = EventFilter::parse(kFallbackFilterText);
    }
    if (tracing::has_global_default()) return;
    auto layer = std::make_shared<ConnectorLogLayer>(std::move(*filter), process_outputs());
    const Status installed = tracing::set_global_default(std::move(layer));
    if (installed) {
      logging::write(logging::Level::Info, kTarget,
                     "[tracing] engine bridge active — corvane-local tracing → Connector log "
                     "(curated INFO+)");
    } else if (tracing::has_global_default()) {
      logging::write(logging::Level::Debug, kTarget,
                     "[tracing_bridge] init skipped — subscriber already registered (" +
                         installed.error().message + ")");
    } else {
      logging::write(logging::Level::Warn, kTarget,
                     "[tracing_bridge] init failed: " + installed.error().message);
    }
  });
}

}  // namespace corvane::tracing_bridge
