// The freshness scripts in a real page: the opt-in probe reports what localStorage holds, and
// the updating overlay covers the page once however often it is evaluated.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/frontend_freshness.hpp"
#include "platform/shell.hpp"

namespace corvane::frontend_freshness {
namespace {

namespace shell = platform::shell;

constexpr const char* kPage = "<!doctype html><html><body><p>hosted shell</p></body></html>";

constexpr const char* kReportScript = R"JS((function(){
var all=document.querySelectorAll('#corvane-shell-updating-overlay');var overlay=all[0];
var lines=overlay?Array.prototype.map.call(overlay.children,function(c){return c.textContent;}):[];
fetch('/report',{method:'POST',body:JSON.stringify({count:all.length,lines:lines,
  aria:overlay?overlay.getAttribute('aria-live'):null,position:overlay?overlay.style.position:null})});
})();)JS";

struct PageRun {
  std::vector<bool> reported_flags;
  nlohmann::json overlay;
};

TEST(FrontendFreshnessPage, the_probe_reports_the_stored_opt_in_and_the_overlay_is_added_once) {
  char pattern[] = "/tmp/corvane-freshness-page-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = pattern;
  std::mutex mutex;  // guards run
  PageRun run;
  shell::Builder builder("com.quentra.corvane.test");
  builder.data_dir(data)
      .allowed_origins({"corvane-app://localhost/*"})
      .window({"main", "Corvane", 640, 480, "corvane-app://localhost/index.html"})
      .uri_scheme("corvane-app",
                  [&](const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
                    if (request.path == "/report") {
                      {
                        std::lock_guard lock(mutex);
                        run.overlay = nlohmann::json::parse(request.body, nullptr, false);
                      }
                      responder.respond({200, {{"Content-Type", "text/plain"}}, "ok"});
                      app.exit(0);
                      return;
                    }
                    responder.respond({200, {{"Content-Type", "text/html"}}, kPage});
                  })
      .on_page_load([](const shell::Window& window, const shell::PageLoadEvent& event) {
        if (event.phase == shell::PageLoadPhase::Finished) (void)window.eval(opt_in_probe_script());
      })
      .on_setup([](const shell::AppHandle& app) {
        // Holds no reference to the app: one released on this thread after the app has gone
        // would take the shell down off its own thread.
        std::thread([weak = shell::WeakAppHandle(app)] {
          std::this_thread::sleep_for(std::chrono::seconds(30));
          if (const auto alive = weak.lock()) alive->exit(124);
        }).detach();
      })
      .on_command([&](shell::Invocation invocation) {
        if (invocation.command != "frontend_freshness_note_auto_reload_flag") {
          invocation.responder.resolve("null");
          return;
        }
        std::size_t reports = 0;
        {
          std::lock_guard lock(mutex);
          run.reported_flags.push_back(nlohmann::json::parse(invocation.args_json).value("enabled", false));
          reports = run.reported_flags.size();
        }
        invocation.responder.resolve("null");
        if (reports == 1) {
          // The user opts in; only the exact text "1" counts.
          (void)invocation.window.eval("localStorage.setItem('corvane_frontend_auto_reload','true');" + opt_in_probe_script());
        } else if (reports == 2) {
          (void)invocation.window.eval("localStorage.setItem('corvane_frontend_auto_reload','1');" + opt_in_probe_script());
        } else {
          (void)invocation.window.eval(updating_overlay_script() + updating_overlay_script() + kReportScript);
        }
      });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->run(), 0) << "the page never reported";
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);

  EXPECT_EQ(run.reported_flags, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(run.overlay["count"], 1);
  EXPECT_EQ(run.overlay["lines"], (nlohmann::json{"Updating Corvane\u2026", "Your music keeps playing."}));
  EXPECT_EQ(run.overlay["aria"], "polite");
  EXPECT_EQ(run.overlay["position"], "fixed");
}

}  // namespace
}  // namespace corvane::frontend_freshness
