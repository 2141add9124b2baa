// The real corvane-connector on a private X display, in a network namespace of its own (its
// discovery would otherwise search and sweep this machine's network): commands through the
// real bridge from an allowed origin and from a foreign one, the start-up records, the
// single-instance hand-off and the main window's close policy.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using corvane::test_support::X11Client;
using namespace std::chrono_literals;

constexpr const char* kBinary = CORVANE_CONNECTOR_BINARY;

// The bundle's page calls commands through the bridge, then moves to the foreign origin with
// its results in the address (a page of the bundle cannot send them anywhere else).
std::string bundle_page(const std::string& foreign_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  async function call(name, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  const results = {};
  results.set = await call('set_force_pcm_for_dsd', { enabled: true });
  results.get = await call('get_force_pcm_for_dsd', {});
  results.environment = await call('get_environment', {});
  results.unknown = await call('get_zones', {});
  results.not_admitted = await call('no_such_command', {});
  results.bad_argument = await call('set_force_pcm_for_dsd', { enabled: 'yes' });
  results.missing_argument = await call('set_force_pcm_for_dsd', {});
  results.dac = await call('get_dac_capability', { deviceName: '' });
  results.dsd_policy = await call('get_renderer_dsd_ui_policy', { rendererId: 'no-such-zone' });
  results.usb_driver = await call('check_usb_driver_status', { deviceName: 'USB DAC' });
  results.dsd_policy_keys = results.dsd_policy.ok ? Object.keys(results.dsd_policy.value) : [];
  location.href = ')" + foreign_origin + R"(/foreign.html?report=' +
      encodeURIComponent(JSON.stringify(results));
})();
</script></body></html>)";
}

// A page of an origin outside the allow list tries a command with a visible effect.
constexpr const char* kForeignPage = R"(<!doctype html><html><body><script>
(async function () {
  let outcome;
  if (!window.__CORVANE_IPC__) {
    outcome = 'no bridge';
  } else {
    try {
      const value = await Promise.race([
        window.__CORVANE_IPC__.invoke('diagnostic_log_js',
            { level: 'info', category: 'foreign', message: 'foreign-origin-was-heard' }),
        new Promise(function (_, reject) { setTimeout(function () { reject('no answer'); }, 3000); })]);
      outcome = 'resolved:' + JSON.stringify(value);
    } catch (error) {
      outcome = 'rejected:' + JSON.stringify(error);
    }
  }
  // Nothing of the shell's own scripts reaches the page, and the bundle is not its to read.
  const seen = {
    machine_id: typeof window.__CORVANE_MACHINE_ID__,
    spine: typeof window.__CORVANE_LOCAL_TRANSPORT_SPINE_ACTIVE__,
    route: typeof window.__CORVANE_TRANSPORT_ROUTE__,
    ipc_shim: typeof window.__CORVANE_IPC_ORIG_FETCH__,
  };
  try {
    const pin = await fetch('corvane-app://localhost/PIN.json');
    seen.bundle = 'read ' + pin.status + ': ' + (await pin.text()).slice(0, 40);
  } catch (error) {
    seen.bundle = 'refused';
  }
  fetch('/foreign-report?outcome=' + encodeURIComponent(outcome) + '&seen=' + encodeURIComponent(JSON.stringify(seen)));
})();
</script></body></html>)";

class ConnectorEndToEnd : public ::testing::Test {
 protected:
  // The whole test, X server included (its abstract socket is per namespace), runs on this
  // thread inside the namespace.
  void SetUp() override {
    if (!sandbox_.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
    inside_.emplace(sandbox_);
    ASSERT_TRUE(inside_->inside()) << "cannot enter " << sandbox_.name();
    ASSERT_FALSE(root_.path().empty());
    display_.emplace(root_.path());
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
  }

  ChildProcess launch(const ConnectorFolders& folders, const std::string& tag,
                      std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> environment = folders.environment(display_->name());
    for (auto& [name, value] : extra) environment[name] = value;
    return ChildProcess::start({kBinary}, environment, root_.path() / (tag + ".out"),
                               root_.path() / (tag + ".err"));
  }

  std::string stderr_of(const std::string& tag) {
    return read_whole_file(root_.path() / (tag + ".err"));
  }

  // The main window once it is mapped.
  std::optional<::Window> wait_for_main_window(X11Client& x11) {
    std::optional<::Window> window;
    wait_until([&] {
      window = x11.find_window("Corvane");
      return window && x11.is_mapped(*window).value_or(false);
    });
    return window;
  }

  // Declared in this order so the X server ends inside the namespace and the namespace goes last.
  corvane::testing::NetnsSandbox sandbox_{"e2e", {"10.77.0.1/24"}};
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
  TempDir root_;
  std::optional<VirtualDisplay> display_;
};

TEST_F(ConnectorEndToEnd, bridge_start_records_hand_off_and_close_hides_the_window) {
  PageServer foreign;
  foreign.add_page("/foreign.html", kForeignPage);
  ConnectorFolders folders(root_.path() / "first");
  std::ofstream(folders.bundle / "index.html") << bundle_page(foreign.origin());

  ChildProcess connector = launch(folders, "first");

  // Commands from the bundle's page through the real bridge.
  ASSERT_TRUE(wait_until(
      [&] {
        return foreign.query_value("/foreign.html", "report").has_value() || !connector.running();
      },
      60s));
  ASSERT_TRUE(foreign.query_value("/foreign.html", "report").has_value()) << stderr_of("first");
  const nlohmann::json report =
      nlohmann::json::parse(*foreign.query_value("/foreign.html", "report"));
  EXPECT_EQ(report["set"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(report["get"], (nlohmann::json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(report["environment"], (nlohmann::json{{"ok", true}, {"value", "production"}}));
  EXPECT_EQ(report["unknown"],
            (nlohmann::json{{"ok", false}, {"value", "Command get_zones not found"}}));
  EXPECT_EQ(report["not_admitted"],
            (nlohmann::json{{"ok", false}, {"value", "Command no_such_command not allowed by ACL"}}));
  EXPECT_EQ(report["bad_argument"],
            (nlohmann::json{{"ok", false},
                            {"value", "invalid args `enabled` for command `set_force_pcm_for_dsd`: "
                                      "invalid type: string \"yes\", expected a boolean"}}));
  EXPECT_EQ(report["missing_argument"],
            (nlohmann::json{{"ok", false},
                            {"value", "invalid args `enabled` for command `set_force_pcm_for_dsd`: "
                                      "command set_force_pcm_for_dsd missing required key enabled"}}));

  // The DSD settings' commands answer with their keys.
  EXPECT_EQ(report["dac"], (nlohmann::json{{"ok", true},
                                           {"value",
                                            {{"dop_support", false},
                                             {"known", false},
                                             {"max_dsd_rate", nullptr},
                                             {"native_usb_dsd", false},
                                             {"vendor", nullptr},
                                             {"windows_exclusive_dop", true}}}}));
  EXPECT_EQ(report["dsd_policy"]["value"]["showFormatPicker"], false);
  EXPECT_EQ(report["dsd_policy_keys"], (nlohmann::json{"showFormatPicker", "hint"}));
  EXPECT_EQ(report["usb_driver"], (nlohmann::json{{"ok", true},
                                                  {"value",
                                                   {{"driver_name", "Linux USB Audio Class (native)"},
                                                    {"has_driver", true},
                                                    {"needs_install", false},
                                                    {"vendor_url", nullptr}}}}));

  // The foreign origin cannot invoke anything.
  ASSERT_TRUE(wait_until(
      [&] { return foreign.query_value("/foreign-report", "outcome").has_value(); }, 30s));
  const std::string outcome = *foreign.query_value("/foreign-report", "outcome");
  EXPECT_EQ(outcome.rfind("resolved:", 0), std::string::npos) << outcome;
  EXPECT_EQ(read_whole_file(folders.diagnostic_log()).find("foreign-origin-was-heard"),
            std::string::npos);
  const auto seen = foreign.query_value("/foreign-report", "seen");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(nlohmann::json::parse(*seen, nullptr, false),
            (nlohmann::json{{"machine_id", "undefined"},
                            {"spine", "undefined"},
                            {"route", "undefined"},
                            {"ipc_shim", "undefined"},
                            {"bundle", "refused"}}))
      << *seen;

  // Start-up records.
  EXPECT_NE(stderr_of("first").find("[startup] RLIMIT_NOFILE "), std::string::npos);
  ASSERT_TRUE(wait_until([&] {
    return read_whole_file(folders.diagnostic_log()).find("Daemon status: not running") !=
           std::string::npos;
  }));
  bool started_beacon = false;
  bool daemon_beacon = false;
  std::istringstream lines(read_whole_file(folders.diagnostic_log()));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    const std::string message = event.value("msg", "");
    if (message.rfind("Corvane Connector started \u2014 v", 0) == 0) {
      started_beacon = event["cat"] == "system" && event["level"] == "info" &&
                       event["data"].contains("version") && event["data"].contains("os") &&
                       event["data"].contains("arch");
    }
    if (message == "Daemon status: not running") {
      daemon_beacon = event["data"] == nlohmann::json{{"running", false}, {"source", "none"}};
    }
  }
  EXPECT_TRUE(started_beacon);
  EXPECT_TRUE(daemon_beacon);

  // A second launch hands over to the running instance and ends.
  ChildProcess second = launch(folders, "second");
  EXPECT_EQ(second.wait_for_exit(30s), std::optional<int>(0)) << stderr_of("second");
  EXPECT_TRUE(connector.running());

  // A user close hides the main window; the process goes on.
  X11Client x11(display_->name());
  ASSERT_TRUE(x11.ok());
  std::optional<::Window> window = wait_for_main_window(x11);
  ASSERT_TRUE(window.has_value());
  x11.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return !x11.is_mapped(*window).value_or(true); }, 10s));
  EXPECT_TRUE(wait_until([&] {
    return read_whole_file(folders.text_log())
               .find("[window-close] hide UI remote detail=user_close_hides_remote_engine_stays") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(connector.running());
}

TEST_F(ConnectorEndToEnd, ipc_verification_mode_refuses_the_close) {
  ConnectorFolders folders(root_.path() / "verify");
  std::ofstream(folders.bundle / "index.html")
      << "<!doctype html><html><head><title>Corvane</title></head><body>verify</body></html>";
  ChildProcess connector = launch(folders, "verify", {{"CORVANE_IPC_VERIFY", "1"}});

  X11Client x11(display_->name());
  ASSERT_TRUE(x11.ok());
  std::optional<::Window> window = wait_for_main_window(x11);
  ASSERT_TRUE(window.has_value()) << stderr_of("verify");
  ASSERT_TRUE(connector.running()) << stderr_of("verify");
  x11.request_close(*window);
  EXPECT_TRUE(wait_until([&] {
    return read_whole_file(folders.text_log()).find("[IPC-VERIFY] close blocked") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x11.is_mapped(*window), std::optional<bool>(true));
  EXPECT_TRUE(connector.running());
}

}  // namespace
