// Front-end freshness decisions on a clock moved by hand: the bundle hash form, the decision
// table over sequences of polls, the reload's steps and its once-per-run cap, the focus rule
// and the playback gate read from the application state.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transport/transport_areas.hpp"
#include "boot/frontend_freshness.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "common/watch.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "state/listening_evidence.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::frontend_freshness {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

release_manifest::ReleaseManifest manifest_with(const std::string& bundle_hash) {
  release_manifest::ReleaseManifest manifest;
  manifest.version = "2026.12.1";
  manifest.frontend.bundle_hash = bundle_hash;
  return manifest;
}

struct Harness {
  time::VirtualClock clock;
  std::vector<std::string> lines;
  std::vector<std::string> reloads;
  std::optional<std::string> playback;
  FrontendFreshness freshness{clock, FreshnessSeams{
                                         .playback_blocks_reload = [this] { return playback; },
                                         .start_reload = [this](const std::string& hash) { reloads.push_back(hash); },
                                         .write_line = [this](const std::string& line) { lines.push_back(line); },
                                     }};

  json last_line() const { return lines.empty() ? json() : json::parse(lines.back()); }
  std::vector<std::string> details() const {
    std::vector<std::string> all;
    for (const auto& line : lines) all.push_back(json::parse(line)["detail"]);
    return all;
  }
};

TEST(FrontendFreshness, bundle_hashes_are_normalised_to_the_entry_script_name) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"assets/index-Ab12.js", "index-Ab12.js"},
      {"  index-Ab12.js \n", "index-Ab12.js"},
      {"index-Ab12_x-9.js", "index-Ab12_x-9.js"},
      {"assets/assets/index-Q1.js", "index-Q1.js"},
      {"index-.js", std::nullopt},
      {"index-a.b.js", std::nullopt},
      {"main-Ab12.js", std::nullopt},
      {"index-Ab12.jsx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_bundle_hash(text), expected) << text;
}

TEST(FrontendFreshness, polls_decide_by_the_table_in_order) {
  struct Poll {
    std::chrono::seconds after;
    const char* manifest_hash;
  };
  struct Case {
    const char* name;
    const char* loaded;
    bool opt_in;
    std::optional<std::string> playback;
    std::vector<Poll> polls;
    std::vector<std::string> details;
    std::size_t reloads;
  };
  const Case cases[] = {
      {"page has not reported", nullptr, true, {}, {{0s, "index-New1.js"}}, {"loaded_bundle_hash_unknown"}, 0},
      {"manifest hash of another form", "index-Old1.js", true, {}, {{0s, "main-New1.js"}}, {"manifest_bundle_hash_invalid"}, 0},
      {"same bundle under assets/", "index-Q1.js", true, {}, {{0s, "assets/index-Q1.js"}}, {"converged"}, 0},
      {"opt-in off", "index-Old1.js", false, {}, {{0s, "index-New1.js"}, {900s, "index-New1.js"}},
       {"auto_reload_disabled", "auto_reload_disabled"}, 0},
      {"two polls 900 s apart", "index-Old1.js", true, {}, {{0s, "index-New1.js"}, {900s, "index-New1.js"}},
       {"awaiting_confirmation"}, 1},
      {"focus poll 40 s after an interval poll", "index-Old1.js", true, {}, {{0s, "index-New1.js"}, {40s, "index-New1.js"}},
       {"awaiting_confirmation", "action_debounce"}, 0},
      {"confirmed 299 s after the first sight", "index-Old1.js", true, {}, {{0s, "index-New1.js"}, {299s, "index-New1.js"}},
       {"awaiting_confirmation", "action_debounce"}, 0},
      {"confirmed 300 s after the first sight", "index-Old1.js", true, {}, {{0s, "index-New1.js"}, {300s, "index-New1.js"}},
       {"awaiting_confirmation"}, 1},
      {"a hash that moves on restarts count and clock", "index-Old1.js", true, {},
       {{0s, "index-New1.js"}, {400s, "index-New2.js"}, {100s, "index-New2.js"}},
       {"awaiting_confirmation", "awaiting_confirmation", "action_debounce"}, 0},
      {"playback holds the reload until the cap", "index-Old1.js", true, "local_exclusive_playing",
       {{0s, "index-New1.js"}, {900s, "index-New1.js"}, {1800s, "index-New1.js"}, {1s, "index-New1.js"}},
       {"awaiting_confirmation", "playback_active", "playback_active", "playback_defer_cap_logged"}, 1},
      {"converging clears the streak", "index-Old1.js", true, {},
       {{0s, "index-New1.js"}, {10s, "index-Old1.js"}, {900s, "index-New1.js"}},
       {"awaiting_confirmation", "converged", "awaiting_confirmation"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    if (c.loaded) harness.freshness.note_loaded_bundle_hash(c.loaded);
    harness.freshness.note_auto_reload_flag(c.opt_in);
    harness.playback = c.playback;
    for (const auto& poll : c.polls) {
      harness.clock.advance(poll.after);
      harness.freshness.evaluate_manifest(manifest_with(poll.manifest_hash), "interval");
    }
    EXPECT_EQ(harness.details(), c.details);
    EXPECT_EQ(harness.reloads.size(), c.reloads);
    if (c.reloads != 0 && !harness.reloads.empty()) {
      EXPECT_EQ(harness.reloads.back(), normalize_bundle_hash(c.polls.back().manifest_hash));
    }
    if (!c.opt_in) {
      EXPECT_EQ(harness.freshness.confirm_streak(), 0u);
    }
  }
}

TEST(FrontendFreshness, a_line_holds_its_fixed_keys_in_ascending_order_then_the_data) {
  Harness harness;
  harness.freshness.note_loaded_bundle_hash("index-Q1.js");
  harness.freshness.evaluate_manifest(manifest_with("assets/index-Q1.js"), "focus");
  ASSERT_EQ(harness.lines.size(), 1u);
  const auto ordered = nlohmann::ordered_json::parse(harness.lines[0]);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "auto_reload_enabled", "converged", "detail", "event",
                                            "loaded_bundle_hash", "manifest_bundle_hash", "manifest_version",
                                            "session_reload_count", "stale", "timestamp", "trigger"}));
  const json line = harness.last_line();
  EXPECT_EQ(line["event"], "frontend_freshness_check");
  EXPECT_EQ(line["manifest_bundle_hash"], "assets/index-Q1.js");  // as the manifest has it
  EXPECT_EQ(line["loaded_bundle_hash"], "index-Q1.js");
  EXPECT_EQ(line["converged"], true);
  EXPECT_EQ(line["stale"], false);
  EXPECT_EQ(line["timestamp"], "2023-11-14T22:13:20.000Z");

  harness.freshness.log_fetch_failure(release_manifest::Timeout{}, "interval");
  EXPECT_EQ(harness.last_line()["detail"], "manifest_fetch_failed");
  EXPECT_EQ(harness.last_line()["error_kind"], "request timed out after 5s");
}

TEST(FrontendFreshness, an_invalid_report_keeps_the_loaded_hash) {
  Harness harness;
  harness.freshness.note_loaded_bundle_hash("assets/index-A1.js");
  harness.freshness.note_loaded_bundle_hash("main.js");
  EXPECT_EQ(harness.freshness.loaded_bundle_hash(), "index-A1.js");
}

struct RecordedReload {
  std::vector<std::string> steps;
  ReloadSteps with(std::string mode, Status overlay) {
    return ReloadSteps{
        .ui_mode = [mode] { return mode; },
        .inject_overlay = [this, overlay] { steps.push_back("overlay"); return overlay; },
        .emit_updating = [this](const std::string& payload) { steps.push_back("emit " + payload); },
        .pause = [this](std::chrono::milliseconds pause) { steps.push_back("pause " + std::to_string(pause.count())); },
        .relaunch = [this](const std::string& hash) { steps.push_back("relaunch " + hash); },
    };
  }
};

Harness& confirmed_mismatch(Harness& harness) {
  harness.freshness.note_loaded_bundle_hash("index-Old1.js");
  harness.freshness.note_auto_reload_flag(true);
  harness.freshness.evaluate_manifest(manifest_with("index-New1.js"), "interval");
  harness.clock.advance(900s);
  harness.freshness.evaluate_manifest(manifest_with("index-New1.js"), "interval");
  return harness;
}

TEST(FrontendFreshness, a_reload_covers_the_page_tells_it_and_relaunches_once_per_run) {
  Harness harness;
  ASSERT_EQ(confirmed_mismatch(harness).reloads.size(), 1u);
  RecordedReload recorded;
  execute_safe_reload(harness.freshness, recorded.with("remote_forced", {}), "index-New1.js");
  EXPECT_EQ(recorded.steps,
            (std::vector<std::string>{"overlay", R"(emit {"manifest_bundle_hash":"index-New1.js","reason":"frontend_stale"})",
                                      "pause 1500", "relaunch index-New1.js"}));
  EXPECT_EQ(harness.last_line()["action"], "reloaded");
  EXPECT_EQ(harness.last_line()["detail"], "frontend_stale");
  EXPECT_EQ(harness.last_line()["session_reload_count"], 1);
  EXPECT_EQ(harness.freshness.confirm_streak(), 0u);

  // The next published bundle waits for the next run.
  for (const char* hash : {"index-New2.js", "index-New2.js"}) {
    harness.clock.advance(900s);
    harness.freshness.evaluate_manifest(manifest_with(hash), "interval");
    EXPECT_EQ(harness.last_line()["detail"], "session_reload_cap");
  }
  EXPECT_EQ(harness.reloads.size(), 1u);
}

TEST(FrontendFreshness, local_mode_and_a_failed_overlay_reload_nothing_and_count_nothing) {
  struct Case {
    const char* mode;
    Status overlay;
    const char* detail;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"local", {}, "local_bundle_pin_holds", {}},
      {"remote_fallback", Error("main window missing"), "reload_failed", {"overlay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Harness harness;
    confirmed_mismatch(harness);
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecordedReload recorded;
      execute_safe_reload(harness.freshness, recorded.with(c.mode, c.overlay), "index-New1.js");
      EXPECT_EQ(recorded.steps, c.steps);
      EXPECT_EQ(harness.last_line()["detail"], c.detail);
      EXPECT_EQ(harness.last_line()["manifest_bundle_hash"], "index-New1.js");
      EXPECT_EQ(harness.freshness.session_reloads(), 0u);
      // Nothing was counted, so the next poll of the same hash decides to reload again.
      harness.clock.advance(900s);
      harness.freshness.evaluate_manifest(manifest_with("index-New1.js"), "interval");
    }
    EXPECT_EQ(harness.reloads.size(), 3u);
  }
  Harness failed;
  confirmed_mismatch(failed);
  RecordedReload recorded;
  execute_safe_reload(failed.freshness, recorded.with("remote_forced", Error("main window missing")), "index-New1.js");
  EXPECT_EQ(failed.last_line()["error"], "main window missing");
}

TEST(FrontendFreshness, a_focus_poll_is_due_once_the_window_kept_focus_30_s) {
  Harness harness;
  EXPECT_FALSE(harness.freshness.focus_poll_due());  // focused at start, but never gained focus
  harness.freshness.note_window_focus_changed(true);
  harness.clock.advance(20s);
  harness.freshness.note_window_focus_changed(false);
  harness.clock.advance(20s);
  EXPECT_FALSE(harness.freshness.focus_poll_due());

  harness.freshness.note_window_focus_changed(true);
  harness.clock.advance(29s);
  EXPECT_FALSE(harness.freshness.focus_poll_due());
  harness.clock.advance(1s);
  EXPECT_TRUE(harness.freshness.focus_poll_due());
  harness.freshness.clear_focus_signal();
  harness.clock.advance(60s);
  EXPECT_FALSE(harness.freshness.focus_poll_due());
}

TEST(FrontendFreshness, polls_read_the_channel_of_the_environment_the_shell_follows) {
  ::setenv("CORVANE_ENV", "staging", 1);
  EXPECT_EQ(freshness_channel(), "staging");
  ::unsetenv("CORVANE_ENV");
  EXPECT_EQ(freshness_channel(), "production");
}

TEST(FrontendFreshness, playback_gate_names_the_first_reason_from_the_application_state) {
  app_state_lock::AppStateLock app_state{state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  EXPECT_EQ(playback_blocks_reload(&app_state), std::nullopt);

  auto& evidence = app_state.transport().listening_evidence();
  evidence.begin_listening_session("gate-renderer");
  evidence.on_transport_state("gate-renderer", "PLAYING");
  { (*app_state.lock())->active_renderer_id = "gate-renderer"; }
  EXPECT_EQ(playback_blocks_reload(&app_state), "transport_playing");
  EXPECT_EQ(playback_blocks_reload(nullptr), std::nullopt);

  auto [drift_stop, drift_watch] = watch::channel(false);
  { (*app_state.lock())->drift_monitor_cancel = std::move(drift_stop); }
  EXPECT_EQ(playback_blocks_reload(&app_state), "multizone_drift");

  auto& verifications = app_state.transport().boundary_verifications();
  ASSERT_TRUE(verifications.begin("gate-renderer"));
  EXPECT_EQ(playback_blocks_reload(&app_state), "setnext_boundary");
  verifications.end("gate-renderer");
}

}  // namespace
}  // namespace corvane::frontend_freshness
