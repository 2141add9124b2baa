#pragma once
// A data directory and an engine handle of its own for each engine-handle test, and a recorder
// of the events the handle sends to the web view.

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
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "support/log_test_support.hpp"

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

// An engine handle of the test's own: what one test opens or leaves in it never meets another.
class OwnEngineHandle {
 protected:
  local_core_adapter::LocalCoreHandle& core() { return *core_; }

  std::shared_ptr<local_core_adapter::LocalCoreHandle> core_ = std::make_shared<local_core_adapter::LocalCoreHandle>();
};

class LocalCoreTest : public log_test::TempDirTest, protected OwnEngineHandle {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    data_home_.emplace("XDG_DATA_HOME", (root_ / "xdg").string());
    local_core_adapter::set_event_handle(*core_, sink_);
  }
  void TearDown() override {
    // A start-up re-key thread may still hold the engine and write beside the catalogue.
    for (int i = 0; i < 1000 && !startup_windows_album_rekey::runs_all_ended(*core_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    local_core_adapter::reset_for_tests(*core_);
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
  RecordingSink& sink() { return *sink_; }

  std::optional<log_test::ScopedEnv> support_;
  std::optional<log_test::ScopedEnv> data_home_;
  // The sink this test's engine handle reports to.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace corvane::local_core_test
