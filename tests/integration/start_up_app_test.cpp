// The real corvane-connector in a network namespace of its own where no renderer answers: the
// start-up's first renderer list, made once the computer's own outputs are in it, lets the zone
// restore find a zone saved on such an output; and the record of the page's first command over
// the pipe names this machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<nlohmann::json> start_up_events(const std::string& text, const std::string& message) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("msg", "") == message) found.push_back(event);
  }
  return found;
}

const char* const kNothingToDoPage = "<!doctype html><html><head><title>Corvane</title></head><body>quiet</body></html>";

TEST(StartUpInTheApp, a_zone_saved_on_the_computers_own_output_is_restored_with_no_network_renderer) {
  corvane::testing::NetnsSandbox sandbox("startzone", {"10.77.46.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    const fs::path devices = root.path() / "devices.json";
    std::ofstream(devices) << nlohmann::json::array({{{"name", "Test DAC"},
                                                      {"uid", "usb:152a:8750:SER1:0"},
                                                      {"manufacturer", "Topping"},
                                                      {"transport", "usb"},
                                                      {"formats", {"S16_LE", "S24_3LE"}},
                                                      {"rates", {44100, 48000}},
                                                      {"capture", (root.path() / "dac.raw").string()},
                                                      {"default", true}}})
                                  .dump();
    app.environment()["CORVANE_AUDIO_OUTPUT_DEVICES"] = devices.string();
    fs::create_directories(app.folders().home / ".corvane");
    std::ofstream(app.folders().home / ".corvane" / "last_playback_session.json")
        << nlohmann::json{{"zone_id", "local-native:0000000000000000"}, {"zone_name", "Test DAC"},
                          {"zone_type", "local-native"}}
               .dump();
    app.start(kNothingToDoPage);
    const bool matched = wait_until(
        [&] { return !start_up_events(app.diagnostic_log(), "renderer_matched").empty() || !app.app().running(); }, 60s);
    ASSERT_TRUE(matched && app.app().running()) << app.log_tail();
    const auto restored = start_up_events(app.diagnostic_log(), "renderer_matched");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["cat"], "zone_restore");
    EXPECT_EQ(restored[0]["data"]["zone_name"], "Test DAC");
    EXPECT_EQ(restored[0]["data"]["renderer_id"].get<std::string>().rfind("local-native:", 0), 0u) << restored[0];
    app.stop();
  });
}

TEST(StartUpInTheApp, the_record_of_the_pages_first_command_names_this_machine) {
  corvane::testing::NetnsSandbox sandbox("startpipe", {"10.77.47.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  sandbox.run([&] {
    AppUnderTest app(root.path());
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    app.reports().add_page("/report", "reported");
    app.start(R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  let id = null;
  try { id = await window.__CORVANE_IPC__.invoke('get_machine_id', {}); } catch (error) { id = 'error ' + error; }
  location.href = ')" + app.reports().origin() + R"(/report?id=' + encodeURIComponent(id);
})();
</script></body></html>)");
    const auto machine_id = app.wait_report("/report", "id", 60s);
    ASSERT_TRUE(machine_id) << app.log_tail();
    ASSERT_FALSE(machine_id->starts_with("error")) << *machine_id;
    const auto reconnects = start_up_events(app.diagnostic_log(), "event_pipe_reconnected");
    ASSERT_FALSE(reconnects.empty()) << app.diagnostic_log();
    EXPECT_EQ(reconnects[0]["data"]["reason"], "initial");
    for (const auto& record : reconnects) EXPECT_EQ(record["data"]["machine_id"], *machine_id) << record;
    app.stop();
  });
}

}  // namespace
