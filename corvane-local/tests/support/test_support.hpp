#pragma once
// Small fixtures shared by the engine tests: a private temporary folder and an event recorder.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "common/tracing.hpp"

namespace corvane::local::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-local-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "local-core" / "corvane-local.sqlite"; }

 private:
  std::filesystem::path path_;
};

// One recorded event, owning its texts.
struct RecordedEvent {
  tracing::Level level;
  std::string target;
  std::string message;
  std::vector<tracing::Field> fields;

  std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
  bool has_field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return true;
    }
    return false;
  }
};

// Records every event emitted while it lives, from any thread.
class EventRecorder {
 public:
  EventRecorder() : sink_(std::make_shared<Sink>()), scope_(sink_) {}

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<RecordedEvent> with_message_prefix(const std::string& prefix) const {
    std::vector<RecordedEvent> found;
    for (const auto& e : events()) {
      if (e.message.rfind(prefix, 0) == 0) found.push_back(e);
    }
    return found;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.message == message ? 1 : 0;
    return n;
  }

 private:
  struct Sink : tracing::Subscriber {
    void on_event(const tracing::Event& event) override {
      std::lock_guard lock(mutex);
      events.push_back({event.level, std::string(event.target), std::string(event.message),
                        std::vector<tracing::Field>(event.fields.begin(), event.fields.end())});
    }
    mutable std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Sink> sink_;
  tracing::ScopedSubscriber scope_;
};

}  // namespace corvane::local::testing
