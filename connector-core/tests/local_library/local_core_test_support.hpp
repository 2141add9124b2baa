#pragma once
// A data directory of its own for each engine-handle test, and a recorder of the events the
// handle sends to the web view.

#include <filesystem>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-local/scanner/session.hpp"
#include "ipc/events.hpp"
#include "local_library/boot_catalog_snapshot.hpp"
#include "local_library/catalog_init_gate.hpp"
#include "local_library/library_listener.hpp"
#include "local_library/library_write_init.hpp"
#include "local_library/local_core_adapter.hpp"
#include "local_library/local_core_handle.hpp"
#include "local_library/scan_fleet_metrics.hpp"
#include "local_library/startup_windows_album_rekey.hpp"
#include "support/log_test_support.hpp"
#include "local_library/local_core_handle.hpp"

namespace corvane::local_core_test {

class RecordingSink final : public events::EventSink {
 public:
  using Observer = std::function<void(std::string_view name, const std::string& payload)>;
  void emit(std::string_view name, std::string payload) override {
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(name, payload);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // Called on the emitting thread before each event is recorded; empty for none.
  void observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads_of(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards events_ and observer_
  std::vector<std::pair<std::string, std::string>> events_;
  Observer observer_;
};

// The event handle is written once per process: every test shares this sink.
inline RecordingSink& shared_sink() {
  static std::shared_ptr<RecordingSink> sink = [] {
    auto made = std::make_shared<RecordingSink>();
    local_core_adapter::set_event_handle(local_core_adapter::local_core_handle(), made);
    return made;
  }();
  return *sink;
}

class LocalCoreTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    data_home_.emplace("XDG_DATA_HOME", (root_ / "xdg").string());
    local_core_adapter::reset_for_tests(local_core_adapter::local_core_handle());
    // A wipe that a test stopped part-way leaves the rebuild flag and its status set.
    local_core_adapter::local_core_handle().wipe_rebuild_active.store(false);
    local_library::set_library_repair_status(local_core_adapter::local_core_handle(), std::nullopt);
    local_library::commands::reset_library_write_initialized(local_core_adapter::local_core_handle());
    local_library::boot_catalog_snapshot::reset_for_tests(local_core_adapter::local_core_handle().boot_snapshot);
    // What the last scan of the process left: its progress display, its caches, its record.
    local::scanner::clear_scan_cancel(local_core_adapter::program_scan_session());
    scan_fleet_metrics::reset_for_tests(local_core_adapter::local_core_handle().scan_fleet_metrics);
    shared_sink().clear();
  }
  void TearDown() override {
    // A start-up re-key thread may still hold the engine and write beside the catalogue.
    for (int i = 0; i < 1000 && startup_windows_album_rekey::runs_ended() < startup_windows_album_rekey::runs_spawned(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    local_core_adapter::reset_for_tests(local_core_adapter::local_core_handle());
    support_.reset();
    data_home_.reset();
    // Closing the engine's last connection removes its side files as we go: retry the removal.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "test folder not removed: " << root_;
  }

  std::filesystem::path data_dir() const { return root_ / "data"; }
  RecordingSink& sink() { return shared_sink(); }

  std::optional<log_test::ScopedEnv> support_;
  std::optional<log_test::ScopedEnv> data_home_;
};

}  // namespace corvane::local_core_test
