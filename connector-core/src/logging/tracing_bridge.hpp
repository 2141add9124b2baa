#pragma once
// The bridge from the library engine's structured events to the connector's logs: every
// engine warning and error, and a fixed list of info milestones, reach the text log and the
// diagnostic log, sanitised; engine boot phases and migration and scan milestones feed the
// start-up phase table. Both programs install it once, right after the text log starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "common/tracing.hpp"
#include "logging/logging.hpp"

namespace corvane::local::scanner::warn_session {
struct WarnSession;
}

namespace corvane::tracing_bridge {

inline constexpr std::string_view kTarget = "corvane_connector_core::tracing_bridge";
inline constexpr std::string_view kFilterText = "info,corvane_local=info,mdns_sd=warn,taglib=warn";
inline constexpr std::string_view kFallbackFilterText = "info,corvane_local=info";

// A comma-separated list of directives: a bare level (the default) or "target=level"; the
// longest target that is the event's target or a "::" parent of it decides.
class EventFilter {
 public:
  static Result<EventFilter> parse(std::string_view text);
  bool enabled(tracing::Level level, std::string_view target) const;
  tracing::Level max_level() const;

 private:
  std::optional<tracing::Level> default_level_;
  std::vector<std::pair<std::string, tracing::Level>> directives_;
};

// One event's message and other fields, in the order recorded.
class EventVisitor {
 public:
  void record(const tracing::Field& field);
  void record_all(const tracing::Event& event);
  const std::string& message() const { return message_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
  // "message name=value name=value".
  std::string into_line() const;

 private:
  std::string message_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::optional<std::string_view> engine_warn_class(std::string_view line);
bool engine_info_is_curated(std::string_view line);
// An unsigned decimal with an optional leading "+"; anything else (or too large) is 0.
std::uint64_t parse_duration_ms(std::string_view text);

// Where the bridge's output goes. `process_outputs()` wires the process's text log,
// diagnostic log and start-up phase table; tests record instead.
struct Outputs {
  std::function<void(logging::Level, std::string_view line)> text_log;
  std::function<void(std::string_view message, std::string_view engine_target)> diagnostic;
  std::function<void(std::string_view phase, std::string_view detail)> phase_event;
  std::function<void(std::string_view phase, std::uint64_t start_ms, std::uint64_t duration_ms,
                     std::optional<std::string_view> detail)>
      record_engine_phase;
  std::function<std::uint64_t()> boot_elapsed_ms;
  // The scan warning session's classifier and recorder for tag-reader warnings. A warning
  // without them, without a class, or that no session takes (the recorder answers false) is
  // logged as it is.
  std::function<std::optional<std::string>(std::string_view line)> tag_reader_warn_class;
  std::function<bool(std::string_view warn_class, std::string_view line)> record_scan_tag_warn;
};

Outputs process_outputs();

// The scan warning session that the tag reader's classed warnings are counted in: the program
// hands over its library's once it has built it. The bridge holds it weakly; until then, and
// once it is gone, such a warning is logged as it is.
void record_tag_reader_warnings_in(std::weak_ptr<local::scanner::warn_session::WarnSession> session);

void maybe_record_boot_e4_lifecycle(const EventVisitor& visitor, const Outputs& outputs);

class ConnectorLogLayer final : public tracing::Subscriber {
 public:
  ConnectorLogLayer(EventFilter filter, Outputs outputs)
      : filter_(std::move(filter)), outputs_(std::move(outputs)) {}
  tracing::Level max_level() const override { return filter_.max_level(); }
  bool enabled(tracing::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void on_event(const tracing::Event& event) override;

 private:
  EventFilter filter_;
  Outputs outputs_;
};

// Installs the bridge as the process's subscriber, once; reports the outcome in the text log.
void init();

}  // namespace corvane::tracing_bridge
