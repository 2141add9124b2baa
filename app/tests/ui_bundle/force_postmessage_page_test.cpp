// The forced-postMessage shim in a real page, installed through the shell builder's route for
// a given product version (this platform reports none, so the version is handed in).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "ui_bundle/ipc_transport.hpp"

namespace corvane::ipc_transport {
namespace {

namespace shell = platform::shell;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = { forced: window.__CORVANE_IPC_FORCE_POSTMESSAGE__ === true };
  await new Promise((resolve) => setTimeout(resolve, 100));
  out.primed = window.__CORVANE_IPC_PRIMED__ === true;
  try { await fetch('ipc://localhost/plugin'); out.ipc = 'fetched'; }
  catch (e) { out.ipc = String(e && e.name) + ': ' + String(e && e.message); }
  try { await fetch('http://ipc.localhost/x'); out.ipc_host = 'fetched'; }
  catch (e) { out.ipc_host = String(e && e.message); }
  // Page code replacing fetch is undone by the shim's keep-alive.
  window.fetch = function () { return Promise.reject(new Error('page fetch')); };
  await new Promise((resolve) => setTimeout(resolve, 700));
  try { await fetch('ipc://localhost/again'); out.after_replace = 'fetched'; }
  catch (e) { out.after_replace = String(e && e.message); }
  await new Promise((resolve) => setTimeout(resolve, 300));
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// A page without the shim must still report: it posts through the page's own fetch.
constexpr const char* kPlainReport = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = { forced: window.__CORVANE_IPC_FORCE_POSTMESSAGE__ === true,
                saved: typeof window.__CORVANE_IPC_ORIG_FETCH__ };
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

struct PageRun {
  nlohmann::json report;
  std::vector<std::string> probe_ids;
};

PageRun run_page(const std::optional<std::string>& version, const char* html) {
  char pattern[] = "/tmp/corvane-shim-page-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  const std::filesystem::path data = made ? made : "";
  std::mutex mutex;  // guards run
  PageRun run;
  shell::Builder builder("com.quentra.corvane.test");
  builder.data_dir(data)
      .allowed_origins({"corvane-app://localhost/*"})
      .document_start_origins({"corvane-app://localhost"})
      .window({"main", "Corvane", 640, 480, "corvane-app://localhost/index.html"})
      .uri_scheme("corvane-app",
                  [&](const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder responder) {
                    if (request.path == "/report") {
                      {
                        std::lock_guard lock(mutex);
                        run.report = nlohmann::json::parse(request.body);
                      }
                      responder.respond({200, {{"Content-Type", "text/plain"}}, "ok"});
                      app.exit(0);
                      return;
                    }
                    responder.respond({200, {{"Content-Type", "text/html"}}, html});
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
        if (invocation.command == "ipc_transport_probe") {
          std::lock_guard lock(mutex);
          run.probe_ids.push_back(nlohmann::json::parse(invocation.args_json).value("probeId", ""));
        }
        invocation.responder.resolve("null");
      });
  append_force_postmessage_to_builder(builder, version);
  auto built = builder.build();
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  if (built) {
    EXPECT_EQ(built->run(), 0) << "the page never reported";
  }
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return run;
}

TEST(ForcePostMessagePage, a_forced_version_refuses_ipc_fetches_and_primes_the_bridge_at_most_once) {
  const PageRun forced = run_page("26.0.1", kPage);
  EXPECT_EQ(forced.report["forced"], true);
  EXPECT_EQ(forced.report["ipc"], "TypeError: Corvane IPC: custom protocol blocked \u2014 postMessage fallback");
  EXPECT_EQ(forced.report["ipc_host"], "Corvane IPC: custom protocol blocked \u2014 postMessage fallback");
  EXPECT_EQ(forced.report["after_replace"], "Corvane IPC: custom protocol blocked \u2014 postMessage fallback")
      << "the keep-alive puts the wrapper back over the page's own fetch";
  // The bridge's own world may not listen yet at document start, so the one priming probe
  // can be lost; it is never sent twice.
  EXPECT_EQ(forced.report["primed"], true);
  EXPECT_LE(forced.probe_ids.size(), 1u);
  for (const std::string& id : forced.probe_ids) EXPECT_EQ(id, "document-start-prime");
}

TEST(ForcePostMessagePage, an_older_or_missing_version_leaves_the_page_alone) {
  for (const std::optional<std::string>& version : {std::optional<std::string>("15.7.1"), std::optional<std::string>()}) {
    const PageRun plain = run_page(version, kPlainReport);
    EXPECT_EQ(plain.report["forced"], false) << version.value_or("(none)");
    EXPECT_EQ(plain.report["saved"], "undefined");
    EXPECT_TRUE(plain.probe_ids.empty());
  }
}

}  // namespace
}  // namespace corvane::ipc_transport
