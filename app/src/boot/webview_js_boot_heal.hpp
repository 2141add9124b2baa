#pragma once
// Waits for the page's own proof that its scripts ran (the bundle identity report) and, when
// it does not come within the boot window, clears the web view's HTTP cache once and reloads
// the interface; when the reloaded page stays silent too, healing stops and the boot-failure
// dialog is shown. Every step is written as a beacon. The application never quits here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"

namespace corvane::webview_js_boot_heal {

inline constexpr const char* kBootWindowVariable = "CORVANE_JS_BOOT_WINDOW_MS";
inline constexpr std::chrono::milliseconds kBootWindow{25'000};
inline constexpr std::string_view kExhaustedReason = "js_boot_exhausted";

// Logs the stage and writes its beacon, with the page's report flag as read now.
void emit_boot_beacon(std::string_view stage, std::uint8_t attempt, std::string_view detail, bool js_boot_ok);

// What a heal does to the main window and to the user, filled by the caller.
struct HealSeams {
  std::function<bool()> main_window_present;
  // Clears the main web view's HTTP disk and memory caches; blocks up to a few seconds.
  std::function<Status()> clear_http_cache;
  // Where the reload goes: the local bundle in local mode, else the cache-busted hosted shell.
  std::function<Result<std::string>()> launch_url;
  std::function<Status(const std::string& url)> navigate;
  std::function<void(const std::string& log_path, std::string_view reason)> show_boot_failure_dialog;
  // The beacon writer; `emit_boot_beacon` when unset.
  std::function<void(std::string_view stage, std::uint8_t attempt, std::string_view detail, bool js_boot_ok)> beacon;
};

class JsBootHeal : public std::enable_shared_from_this<JsBootHeal> {
 public:
  JsBootHeal(std::shared_ptr<runtime::Runtime> runtime, std::chrono::milliseconds boot_window, HealSeams seams);

  // Starts the heal watchdog unless one is already pending. True when this call started it.
  bool arm();
  // The page reported its bundle identity: its scripts ran.
  void note_js_boot_ok() { js_boot_ok_.store(true); }
  bool js_boot_ok() const { return js_boot_ok_.load(); }
  std::uint8_t fail_attempts() const { return fail_attempts_.load(); }

 private:
  void spawn_js_boot_watchdog();
  // One boot window ran out; runs on the blocking pool, since the cache clear waits.
  void on_window_expired();
  void heal_once(std::uint8_t attempt);
  void beacon(std::string_view stage, std::uint8_t attempt, std::string_view detail);

  std::shared_ptr<runtime::Runtime> runtime_;
  std::chrono::milliseconds boot_window_;
  HealSeams seams_;
  std::atomic<bool> js_boot_ok_{false};
  // Boot windows that ran out without a report; never reset in a process.
  std::atomic<std::uint8_t> fail_attempts_{0};
  // A watchdog is pending: swapped so that two starters never both start one.
  std::atomic<bool> watchdog_armed_{false};
};

}  // namespace corvane::webview_js_boot_heal
