// The page's stored preferences on the real file: what is refused, what is kept, the file's
// form and mode, a writer killed mid-save, and the seed script run on WebKit's engine.

#include "state/web_state.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/discovery_log_capture.hpp"
#include "support/log_test_support.hpp"
#include "support/page_script_engine.hpp"

namespace corvane::web_state {
namespace {

class WebStateTest : public log_test::SupportDirTest {
 protected:
  std::filesystem::path file() const { return root_ / "data" / "web_state.json"; }
  std::string stored_text() const { return log_test::read_text(file()); }
};

const std::string kJwtShaped = "eyJ" + std::string(38, 'a');  // 41 bytes

TEST_F(WebStateTest, set_entry_refuses_sign_in_keys_unlisted_keys_and_secret_values_leaving_the_file) {
  ASSERT_TRUE(set_entry("corvane_language", "fr"));
  const std::string before = stored_text();
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {"corvane_auth", "x", "forbidden key: corvane_auth"},
      {"  corvane_auth_refresh", "x", "forbidden key:   corvane_auth_refresh"},
      {"corvane_cachedAccessToken", "x", "forbidden key: corvane_cachedAccessToken"},
      {"", "x", "forbidden key: "},
      {"   ", "x", "forbidden key:    "},
      {"corvane_authority", "x", "key not whitelisted: corvane_authority"},
      {"Corvane_language", "x", "key not whitelisted: Corvane_language"},
      {"corvane_language ", "x", "key not whitelisted: corvane_language "},
      {"corvane_language", kJwtShaped, "refusing to persist secret-shaped value"},
      {"corvane_language", " \n" + kJwtShaped, "refusing to persist secret-shaped value"},
      {"corvane_language", R"({"refreshToken":"r"})", "refusing to persist secret-shaped value"},
      {"corvane_language", R"( {"a":1,"access_token":null} )", "refusing to persist secret-shaped value"},
  };
  for (const Case& c : cases) {
    const Status set = set_entry(c.key, c.value);
    ASSERT_FALSE(set) << "key [" << c.key << "]";
    EXPECT_EQ(set.error().message, c.error);
    EXPECT_EQ(stored_text(), before) << "key [" << c.key << "]";
  }
}

TEST_F(WebStateTest, values_that_only_resemble_secrets_are_stored_as_given) {
  const std::string values[] = {
      kJwtShaped.substr(0, 40),
      R"([{"refreshToken":"r"}])",
      R"({"outer":{"accessToken":"a"}})",
      "{}",
      R"({"refreshToken": )",
      " ",
      "back\\slash 'quote'\nline\r",
  };
  for (const std::string& value : values) {
    ASSERT_TRUE(set_entry("corvane_valet_prefs", value)) << value;
    EXPECT_EQ(load_file().at("corvane_valet_prefs"), value);
  }
}

TEST_F(WebStateTest, the_file_is_private_pretty_sorted_and_an_empty_value_removes_its_key) {
  ASSERT_TRUE(set_entry("corvane_start_tour", "done"));
  ASSERT_TRUE(set_entry("corvane_language", "fr"));
  EXPECT_EQ(log_test::mode_of(file()), 0600u);
  EXPECT_EQ(stored_text(),
            "{\n  \"entries\": {\n    \"corvane_language\": \"fr\",\n    \"corvane_start_tour\": \"done\"\n  }\n}");
  ASSERT_TRUE(set_entry("corvane_language", ""));
  EXPECT_EQ(load_file(), (Entries{{"corvane_start_tour", "done"}}));
  ASSERT_TRUE(set_entry("corvane_start_tour", ""));
  EXPECT_EQ(stored_text(), "{\n  \"entries\": {}\n}");
}

TEST_F(WebStateTest, set_entries_applies_all_or_nothing_and_names_the_first_refused_key) {
  ASSERT_TRUE(set_entries({{"corvane_language", "fr"}, {"corvane_fav_sort", "name"}}));
  const std::string before = stored_text();
  struct Case {
    Entries entries;
    std::string error;
  };
  const Case cases[] = {
      {{{"corvane_services", "a"}, {"corvane_start_tour", "b"}, {"corvane_zzz", "c"}, {"corvane_valet_prefs", "d"}},
       "key not whitelisted: corvane_zzz"},
      {{{"corvane_yyy", "a"}, {"corvane_xxx", "b"}, {"corvane_auth", "c"}}, "forbidden key: corvane_auth"},
      {{{"corvane_services", kJwtShaped}, {"corvane_zzz", "c"}},
       "refusing to persist secret-shaped value for key corvane_services"},
  };
  for (const Case& c : cases) {
    const Status set = set_entries(c.entries);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.error);
    EXPECT_EQ(stored_text(), before);
  }
  ASSERT_TRUE(set_entries({{"corvane_language", ""}, {"corvane_services", "s"}}));
  EXPECT_EQ(load_file(), (Entries{{"corvane_fav_sort", "name"}, {"corvane_services", "s"}}));
}

TEST_F(WebStateTest, hand_edited_entries_are_dropped_on_read_and_gone_after_the_next_save) {
  log_test::write_text(file(), R"({"entries":{"corvane_language":"de","evil_key":"x",)"
                               R"("corvane_services":")" + kJwtShaped + R"("},"other":1})");
  EXPECT_EQ(load_file(), (Entries{{"corvane_language", "de"}}));
  EXPECT_EQ(localstorage_seed_js().find("evil_key"), std::string::npos);
  ASSERT_TRUE(set_entry("corvane_fav_sort", "year"));
  EXPECT_EQ(nlohmann::json::parse(stored_text()),
            nlohmann::json::parse(R"({"entries":{"corvane_fav_sort":"year","corvane_language":"de"}})"));
}

TEST_F(WebStateTest, an_unreadable_file_is_an_empty_store_that_the_next_save_replaces) {
  for (const char* content : {R"({"entries":{"corvane_language":"de","corvane_services":3}})", "{not json",
                              R"({"entries":["corvane_language"]})", R"({"entries":{"corvane_language":"a","corvane_language":"b"}})"}) {
    log_test::write_text(file(), content);
    EXPECT_TRUE(load_file().empty()) << content;
    EXPECT_EQ(localstorage_seed_js(), "") << content;
  }
  ASSERT_TRUE(set_entry("corvane_fav_sort", "year"));
  EXPECT_EQ(load_file(), (Entries{{"corvane_fav_sort", "year"}}));
}

TEST_F(WebStateTest, a_store_past_the_byte_cap_is_refused_and_the_old_file_stays) {
  ASSERT_TRUE(set_entry("corvane_language", "fr"));
  const std::string before = stored_text();
  Entries big;
  for (const char* key : {"corvane_services", "corvane_valet_prefs", "corvane_personalization",
                          "corvane_usb_dac_profiles", "corvane_local_output_profiles"}) {
    big[key] = std::string(220'000, 'v');
  }
  const Status set = set_entries(big);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "web_state.json would exceed 1048576 byte cap");
  EXPECT_EQ(stored_text(), before);
}

TEST_F(WebStateTest, a_writer_killed_mid_save_leaves_the_old_or_the_new_file) {
  const Entries first{{"corvane_services", std::string(400'000, 'a')}};
  const Entries second{{"corvane_services", std::string(400'000, 'b')}, {"corvane_language", "fr"}};
  ASSERT_TRUE(save_entries(first));
  for (int round = 0; round < 12; ++round) {
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
      for (int i = 0;; ++i) (void)save_entries(i % 2 == 0 ? second : first);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    const Entries found = load_file();
    EXPECT_TRUE(found == first || found == second) << "round " << round << ": " << found.size() << " entries";
  }
}

// The page: a localStorage holding `held`, an event target and the command bridge, all recorded.
std::string run_seed_in_page(const std::string& seed, const std::string& held) {
  testing::PageScriptEngine engine;
  return engine.evaluate(
      "var window = this; var store = " + held + ";"
      "window.localStorage = {getItem: function(k) { return Object.prototype.hasOwnProperty.call(store, k) ?"
      " store[k] : null; }, setItem: function(k, v) { store[k] = String(v); }};"
      "var events = []; function CustomEvent(type, init) { this.type = type; this.detail = init.detail; }"
      "window.dispatchEvent = function(e) { events.push({type: e.type, detail: e.detail}); };"
      "var invoked = []; window.__CORVANE_IPC__ = {invoke: function(name, args) {"
      " invoked.push({name: name, args: args}); return Promise.reject(new Error('refused')); }};" +
      seed +
      ";JSON.stringify({store: store, events: events, invoked: invoked,"
      " seed: window.__CORVANE_WEB_STATE_SEED__})");
}

TEST_F(WebStateTest, the_seed_fills_only_the_keys_the_page_lacks_and_reports_its_counts) {
  EXPECT_EQ(localstorage_seed_js(), "");
  const std::string tricky = "back\\slash 'quote'\nline\r";
  ASSERT_TRUE(set_entries({{"corvane_language", "fr"}, {"corvane_fav_sort", tricky}, {"corvane_start_tour", "done"}}));
  const auto page = nlohmann::json::parse(
      run_seed_in_page(localstorage_seed_js(), R"({"corvane_language":"de","unrelated":"u"})"));
  EXPECT_EQ(page["store"], nlohmann::json::parse(R"({"corvane_language":"de","unrelated":"u",)"
                                                 R"("corvane_fav_sort":"back\\slash 'quote'\nline",)"
                                                 R"("corvane_start_tour":"done"})"));
  const auto counts = nlohmann::json::parse(R"({"keys_restored":2,"keys_skipped":1})");
  EXPECT_EQ(page["seed"], counts);
  EXPECT_EQ(page["events"], nlohmann::json::array({{{"type", "corvane-web-state-seed-ready"}, {"detail", counts}}}));
  EXPECT_EQ(page["invoked"], nlohmann::json::parse(R"([{"name":"report_web_state_seed",)"
                                                   R"("args":{"keysRestored":2,"keysSkipped":1}}])"));
}

TEST(WebStateEscape, backslashes_are_doubled_before_quotes_and_line_feeds_are_escaped) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"it's", "it\\'s"},
      {"\\'", "\\\\\\'"},
      {"one\r\ntwo", "one\\ntwo"},
      {"\"double\"", "\"double\""},
  };
  for (const Case& c : cases) EXPECT_EQ(js_escape(c.text), c.escaped) << c.text;
}

TEST_F(WebStateTest, only_the_first_seed_report_of_an_application_is_logged) {
  auto text_log = discovery_test::watch_text_log();
  auto events = discovery_test::watch_diagnostic_log();
  SeedReportLog seeds;
  seeds.report(3, 1);
  seeds.report(0, 4);
  const auto lines = text_log.lines_with("[web_state_seed] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"([web_state_seed] {"keys_restored":3,"keys_skipped":1})"), std::string::npos);
  const auto recorded = events.lines_with("\"seed_complete\"");
  ASSERT_EQ(recorded.size(), 1u);
  const auto event = nlohmann::json::parse(recorded[0]);
  EXPECT_EQ(event["cat"], "web_state_seed");
  EXPECT_EQ(event["data"], nlohmann::json::parse(R"({"keys_restored":3,"keys_skipped":1})"));

  // Another application's first report is its own.
  SeedReportLog other;
  other.report(5, 0);
  EXPECT_EQ(text_log.lines_with("[web_state_seed] ").size(), 2u);
}

}  // namespace
}  // namespace corvane::web_state
