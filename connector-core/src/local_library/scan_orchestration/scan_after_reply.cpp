#include "local_library/scan_orchestration/scan_after_reply.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::scan_after_reply {
namespace {

thread_local bool on_finishing_scan_thread = false;

void scan_finished(FinishingScans& scans) {
  {
    std::lock_guard lock(scans.mutex);
    --scans.running;
  }
  scans.ended.notify_all();
}

// The reply of one scan: given once, by the terminal or by the scan's end.
class ScanReply {
 public:
  void give(Result<scan_orchestration::ScanSummary> summary) {
    std::call_once(given_, [&] { promise_.set_value(std::move(summary)); });
  }
  std::future<Result<scan_orchestration::ScanSummary>> future() { return promise_.get_future(); }

 private:
  std::once_flag given_;
  std::promise<Result<scan_orchestration::ScanSummary>> promise_;
};

std::string panic_text(std::exception_ptr payload) {
  try {
    std::rethrow_exception(std::move(payload));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown";
  }
}

struct ScanWork {
  std::shared_ptr<local_core_adapter::LocalCoreHandle> core;
  commands::LocalScanExecution slot;
  ScanBody scan;
  AfterReply after;
  std::shared_ptr<ScanReply> reply;
  bool counted = false;

  // The scan counts as finishing from before its reply, so that the caller, once answered,
  // finds it counted.
  void answer(Result<scan_orchestration::ScanSummary> summary) {
    if (!counted) {
      counted = true;
      std::lock_guard lock(core->finishing_scans.mutex);
      ++core->finishing_scans.running;
    }
    reply->give(std::move(summary));
  }

  // A stop of the library's tasks cancels the scan at its next check point and leaves out the
  // follow-ups, so that the exit path's join returns promptly.
  void operator()(std::stop_token stop) {
    on_finishing_scan_thread = true;
    {
      commands::LocalScanExecution held(std::move(slot));
      std::stop_callback cancel_on_stop(stop, [this] { local::scanner::request_scan_cancel(*core->scan_session); });
      try {
        Result<scan_orchestration::ScanSummary> summary =
            scan([this](const scan_orchestration::ScanSummary& answered) { answer(answered); });
        std::optional<scan_orchestration::ScanSummary> final_summary;
        if (summary) final_summary = *summary;
        answer(std::move(summary));
        if (final_summary && !stop.stop_requested()) after(*final_summary);
      } catch (...) {
        const std::string text = panic_text(std::current_exception());
        CORVANE_LOG_ERROR(commands::kCommandsTarget, "scan work after reply panicked: {}", text);
        answer(Error("scan task panicked: " + text));
      }
    }
    // The slot goes before the count: a scan waiting on the count then finds the slot free.
    on_finishing_scan_thread = false;
    if (counted) scan_finished(core->finishing_scans);
  }
};

}  // namespace

Result<scan_orchestration::ScanSummary> run_scan_answering_at_terminal(
    std::shared_ptr<local_core_adapter::LocalCoreHandle> core, commands::LocalScanExecution slot, ScanBody scan,
    AfterReply after) {
  auto reply = std::make_shared<ScanReply>();
  auto answered = reply->future();
  auto work = std::make_shared<ScanWork>(
      ScanWork{std::move(core), std::move(slot), std::move(scan), std::move(after), reply});
  auto& tasks = work->core->tasks;
  if (Status started = tasks.spawn("library-scan", [work](std::stop_token stop) { (*work)(std::move(stop)); });
      !started) {
    // Once the library is stopping nothing scans any more; otherwise the scan runs here.
    if (tasks.stopping()) return Error("scan not started: the library is stopping");
    CORVANE_LOG_WARN(commands::kCommandsTarget, "scan thread not started, scanning on the caller's: {}",
                     started.error().message);
    (*work)(std::stop_token{});
  }
  return answered.get();
}

std::uint64_t scans_finishing_after_reply(local_core_adapter::LocalCoreHandle& core) {
  std::lock_guard lock(core.finishing_scans.mutex);
  return core.finishing_scans.running;
}

bool wait_for_scans_finishing_after_reply(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit) {
  if (on_finishing_scan_thread) return true;
  auto& scans = core.finishing_scans;
  std::unique_lock lock(scans.mutex);
  return scans.ended.wait_for(lock, limit, [&] { return scans.running == 0; });
}

}  // namespace corvane::local_library::scan_after_reply
