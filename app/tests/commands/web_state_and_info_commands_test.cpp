// The web state, connector information and network commands as the page calls them: the
// argument rejections, the answers' key orders, and the network identity inside a network
// namespace.

#include <sys/utsname.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "common/runtime.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

struct RawAnswer {
  bool resolved = false;
  std::string text;  // the answer as sent, key order kept
};

RawAnswer call_raw(const std::string& name, const json& args, const CommandContext& context) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<RawAnswer> answer;
  };
  auto slot = std::make_shared<Slot>();
  route_command(name, args.dump(), AnswerChannel([slot](bool resolved, std::string text) {
                  std::lock_guard lock(slot->mutex);
                  slot->answer = RawAnswer{resolved, std::move(text)};
                  slot->done.notify_all();
                }),
                context);
  std::unique_lock lock(slot->mutex);
  slot->done.wait_for(lock, std::chrono::seconds(30), [&] { return slot->answer.has_value(); });
  return slot->answer.value_or(RawAnswer{false, "\"no answer\""});
}

class PageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-web-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 2});
    context_.runtime = runtime_;
    context_.origin = "corvane-app://localhost";
  }
  void TearDown() override {
    runtime_.reset();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::filesystem::remove_all(root_);
  }
  RawAnswer call(const std::string& name, const json& args = json::object()) { return call_raw(name, args, context_); }
  std::string stored_text() const {
    std::ifstream in(root_ / "web_state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  CommandContext context_;
};

TEST_F(PageCommandsTest, mistyped_arguments_are_rejected_before_anything_is_stored) {
  ASSERT_TRUE(call("set_web_state_entry", {{"key", "corvane_language"}, {"value", "fr"}}).resolved);
  const std::string before = stored_text();
  struct Case {
    const char* command;
    json args;
    const char* reason;
  };
  const Case cases[] = {
      {"report_web_state_seed", {{"keysRestored", -1}, {"keysSkipped", 0}}, "invalid args `keysRestored`"},
      {"report_web_state_seed", {{"keysRestored", 1.5}, {"keysSkipped", 0}}, "invalid args `keysRestored`"},
      {"report_web_state_seed", {{"keysRestored", 0}, {"keysSkipped", 4294967296}}, "invalid args `keysSkipped`"},
      {"report_web_state_seed", {{"keysRestored", 0}}, "missing required key keysSkipped"},
      {"set_web_state_entry", {{"key", "corvane_language"}}, "missing required key value"},
      {"set_web_state_entry", {{"key", 3}, {"value", "x"}}, "invalid args `key`"},
      {"set_web_state_entries", {{"entries", json::array({"corvane_language"})}}, "invalid args `entries`"},
      {"set_web_state_entries", {{"entries", {{"corvane_language", "de"}, {"corvane_services", 1}}}},
       "invalid args `entries`"},
      {"set_web_state_entries", json::object(), "missing required key entries"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args.dump();
    EXPECT_NE(answer.text.find(c.reason), std::string::npos) << answer.text;
    EXPECT_EQ(stored_text(), before);
  }
  context_.state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  EXPECT_TRUE(call("report_web_state_seed", {{"keysRestored", 4294967295u}, {"keysSkipped", 0}}).resolved);
}

TEST_F(PageCommandsTest, the_store_answers_its_refusals_and_entries_through_the_commands) {
  struct Case {
    const char* command;
    json args;
    bool resolved;
    std::string answer;
  };
  const Case cases[] = {
      {"set_web_state_entries", {{"entries", {{"corvane_language", "fr"}, {"corvane_start_tour", "done"}}}}, true, "null"},
      {"set_web_state_entry", {{"key", "corvane_auth"}, {"value", "x"}}, false, "\"forbidden key: corvane_auth\""},
      {"set_web_state_entries", {{"entries", {{"corvane_services", "a"}, {"corvane_zzz", "b"}}}}, false,
       "\"key not whitelisted: corvane_zzz\""},
      {"set_web_state_entry", {{"key", "corvane_start_tour"}, {"value", ""}}, true, "null"},
      {"get_web_state_entries", json::object(), true, R"({"corvane_language":"fr"})"},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = call(c.command, c.args);
    EXPECT_EQ(answer.resolved, c.resolved) << c.command;
    EXPECT_EQ(answer.text, c.answer) << c.command;
  }
}

TEST_F(PageCommandsTest, connector_info_lists_its_keys_alphabetically_with_this_machines_arch) {
  ::setenv("CORVANE_ENV", "staging ", 1);
  const RawAnswer answer = call("get_connector_info");
  ::unsetenv("CORVANE_ENV");
  ASSERT_TRUE(answer.resolved) << answer.text;
  const auto parsed = json::parse(answer.text);
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::string expected = "{\"arch\":\"" + std::string(names.machine) + "\",\"build_timestamp\":" +
                               parsed.at("build_timestamp").dump() +
                               ",\"capabilities\":{\"local_library_setnext\":true,\"network_dsd_in_play_ladder\":true,"
                               "\"network_dsd_ui_policy\":true},\"environment\":\"staging \",\"platform\":\"linux\","
                               "\"version\":\"" CORVANE_VERSION "\"}";
  EXPECT_EQ(answer.text, expected);
  const std::string stamp = parsed.at("build_timestamp").get<std::string>();
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
}

TEST_F(PageCommandsTest, proxy_info_before_the_proxy_listens_says_it_has_not_started) {
  context_.state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  const RawAnswer answer = call("get_proxy_info");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.text, "\"Proxy not started\"");
}

TEST_F(PageCommandsTest, the_windows_only_network_commands_answer_at_once) {
  const RawAnswer refresh = call("refresh_windows_network_discovery");
  EXPECT_TRUE(refresh.resolved);
  EXPECT_EQ(refresh.text, "null");
  const RawAnswer repair = call("repair_windows_firewall_access");
  EXPECT_FALSE(repair.resolved);
  EXPECT_EQ(repair.text, "\"Windows firewall repair is only available on Windows\"");
}

TEST_F(PageCommandsTest, the_network_id_is_the_gateways_inside_a_lan_and_an_error_without_a_route) {
  testing::NetnsPair lan("netid-cmd", {"10.81.0.2/24"}, {"10.81.0.1/24"});
  testing::NetnsSandbox isolated("netid-cmd-none", {"10.82.0.2/24"});
  if (!lan.available() || !isolated.available()) GTEST_SKIP() << "network namespaces need root";
  // The command's threads come from a runtime made inside each namespace.
  const auto call_inside = [&](const testing::NetnsSandbox& sandbox) {
    RawAnswer answer;
    sandbox.run([&] {
      CommandContext context;
      context.runtime = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 1});
      answer = call_raw("get_network_id", json::object(), context);
    });
    return answer;
  };
  const RawAnswer found = call_inside(lan.local());
  EXPECT_TRUE(found.resolved);
  EXPECT_EQ(found.text, R"({"gateway_ip":"10.81.0.1","network_id":"f42f72fbd0cb84b9","ssid":null})");
  const RawAnswer missing = call_inside(isolated);
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.text, "\"Failed to detect network interface: no default route\"");
}

}  // namespace
}  // namespace corvane::app
