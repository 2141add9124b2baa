#include "command_handler.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_process_state.hpp"
#include "state/app_state_lock.hpp"
#include "command_table.hpp"
#include "common/background_tasks.hpp"
#include "common/runtime.hpp"
#include "local_library/library_runtime.hpp"
#include "platform/service_manager.hpp"
#include "service_control/service_agent.hpp"
#include "state/app_state.hpp"
#include "support/library_engine_reset.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app {
namespace {

struct DispatchAnswer {
  bool answered = false;
  bool resolved = false;
  nlohmann::json value;
};

// Collects the one answer of a call; waits for it when the command is asynchronous. The
// channel shares the recorder, so an answer that comes after the wait gave up lands in it still.
class AnswerRecorder {
 public:
  AnswerChannel channel() {
    return AnswerChannel([shared = shared_](bool resolved, std::string json_value) {
      std::lock_guard lock(shared->mutex);
      shared->answer = {true, resolved, nlohmann::json::parse(json_value)};
      shared->done.notify_all();
    });
  }
  DispatchAnswer wait() {
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait_for(lock, std::chrono::seconds(60), [this] { return shared_->answer.answered; });
    return shared_->answer;
  }
  DispatchAnswer now() {
    std::lock_guard lock(shared_->mutex);
    return shared_->answer;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    DispatchAnswer answer;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class CommandDispatchTest : public ::testing::Test {
 protected:
  // No service comes up behind the recording manager: the commands that install or start one
  // wait for it a short while, before the first read of the app's timings.
  static void SetUpTestSuite() { ::setenv("CORVANE_SERVICE_START_WAIT_MS", "250", 1); }
  static void TearDownTestSuite() { ::unsetenv("CORVANE_SERVICE_START_WAIT_MS"); }
  void SetUp() override {
    runtime::Options options;
    options.worker_threads = 1;
    options.blocking_threads = 1;
    options.name = "dispatch-test";
    runtime_ = std::make_shared<runtime::Runtime>(options);
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    test_support::reset_library_engine_state(*library_->core);
  }
  void TearDown() override {
    command_threads_.reset();  // joins the bodies still running, as the app's end does
    runtime_->shutdown(std::chrono::milliseconds(200));
    test_support::reset_library_engine_state(*library_->core);
  }

  CommandContext context() const {
    CommandContext context;
    context.state = state_;
    context.runtime = runtime_;
    context.library = library_;
    context.command_threads = command_threads_;
    context.services = services_;
    return context;
  }
  CommandContext context_with_sign_in() const {
    CommandContext context = this->context();
    context.auth_process = sign_in_;
    return context;
  }

  DispatchAnswer call(const std::string& name, const std::string& args_json) {
    return call_in(context(), name, args_json);
  }
  DispatchAnswer call_in(const CommandContext& context, const std::string& name, const std::string& args_json) {
    AnswerRecorder recorder;
    route_command(name, args_json, recorder.channel(), context);
    return recorder.wait();
  }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  std::shared_ptr<local_library::LibraryRuntime> library_ = test_support::library_with_own_engine();
  std::shared_ptr<platform::service_manager::RecordingServiceManager> services_ =
      std::make_shared<platform::service_manager::RecordingServiceManager>();
  std::shared_ptr<auth::AuthProcessState> sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  // The threads of the bodies that wait on a device, as the app's background tasks carry them.
  std::shared_ptr<runtime::BackgroundTasks> command_threads_ = std::make_shared<runtime::BackgroundTasks>();
};

std::string rejection(const std::string& text) { return nlohmann::json(text).dump(); }

TEST_F(CommandDispatchTest, adding_a_library_folder_from_the_page_writes_the_sources_file_once) {
  char pattern[] = "/tmp/corvane-add-source-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("CORVANE_SUPPORT_DIR", (root + "/data").c_str(), 1);
  const std::string folder = root + "/Music";
  std::filesystem::create_directories(folder + "/Jazz");
  const DispatchAnswer added = call("local_library_add_source", R"({"input":{"path":")" + folder + R"("}})");
  ASSERT_TRUE(added.resolved) << added.value.dump();
  EXPECT_EQ(added.value["reused"], false);
  EXPECT_EQ(added.value["source"]["path"], folder);
  const DispatchAnswer inner = call("local_library_add_sources", R"({"input":{"sources":[{"path":")" + folder + R"(/Jazz"}]}})");
  ASSERT_TRUE(inner.resolved) << inner.value.dump();
  EXPECT_EQ(inner.value["results"][0]["scan_path"], folder + "/Jazz");
  const DispatchAnswer bad = call("local_library_add_source", R"({"input":{"id":"x"}})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_NE(bad.value.get<std::string>().find("path"), std::string::npos);
  ::unsetenv("CORVANE_SUPPORT_DIR");
  std::filesystem::remove_all(root);
}

TEST_F(CommandDispatchTest, catalogue_reads_from_the_page_refuse_while_starting_then_answer_pages) {
  char pattern[] = "/tmp/corvane-reads-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ::setenv("CORVANE_SUPPORT_DIR", (root + "/data").c_str(), 1);
  // Before the catalogue can be browsed the album wall answers the busy refusal, as JSON text.
  const DispatchAnswer early = call("local_library_get_albums", "{}");
  ASSERT_FALSE(early.resolved);
  const auto busy = nlohmann::json::parse(early.value.get<std::string>());
  EXPECT_EQ(busy["code"], "library_busy");
  EXPECT_EQ(busy["scan_active"], false);
  // A list read starts the engine through the read gate; then every read answers.
  const DispatchAnswer tracks = call("local_library_get_tracks", R"({"params":{"limit":0}})");
  ASSERT_TRUE(tracks.resolved) << tracks.value.dump();
  EXPECT_EQ(tracks.value["total"], 0);
  const DispatchAnswer wall = call("local_library_get_albums", R"({"params":[0, 10, null, null, null]})");
  ASSERT_TRUE(wall.resolved) << wall.value.dump();
  EXPECT_EQ(wall.value["albums"], nlohmann::json::array());
  EXPECT_EQ(wall.value["total"], 0);
  const DispatchAnswer stats = call("local_library_get_stats", "{}");
  ASSERT_TRUE(stats.resolved) << stats.value.dump();
  EXPECT_EQ(stats.value["success"], true);
  const DispatchAnswer search = call("local_library_search", R"({"params":{"query":"\""}})");
  EXPECT_FALSE(search.resolved);
  const DispatchAnswer bad_params = call("local_library_get_artists", R"({"params":{"limit":-1}})");
  ASSERT_FALSE(bad_params.resolved);
  EXPECT_NE(bad_params.value.get<std::string>().find("struct LocalLibraryListParams"), std::string::npos);
  const DispatchAnswer no_id = call("local_library_get_album", "{}");
  ASSERT_FALSE(no_id.resolved);
  EXPECT_NE(no_id.value.get<std::string>().find("missing required key id"), std::string::npos);
  const DispatchAnswer unknown = call("local_library_get_album", R"({"id":"local:album:ffffffffffffffff"})");
  ASSERT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.value, "album not found for id 'local:album:ffffffffffffffff'");
  ::unsetenv("CORVANE_SUPPORT_DIR");
  std::filesystem::remove_all(root);
}

TEST_F(CommandDispatchTest, routes_names_arguments_and_answers_by_the_dispatch_rules) {
  struct Case {
    const char* name;
    const char* args;
    bool resolved;
    std::string answer;  // the JSON value of the answer
  };
  const std::string invalid = "invalid args `enabled` for command `set_force_pcm_for_dsd`: ";
  const Case cases[] = {
      // A handled command answers; extra keys are ignored.
      {"get_force_pcm_for_dsd", R"({})", true, "false"},
      {"get_force_pcm_for_dsd", R"({"unused":1})", true, "false"},
      // Decoding failures name the key, the command and the reason; nothing runs.
      {"set_force_pcm_for_dsd", R"({})", false,
       rejection(invalid + "command set_force_pcm_for_dsd missing required key enabled")},
      {"set_force_pcm_for_dsd", R"({"enabled":"yes"})", false,
       rejection(invalid + "invalid type: string \"yes\", expected a boolean")},
      {"set_force_pcm_for_dsd", R"({"enabled":null})", false,
       rejection(invalid + "invalid type: null, expected a boolean")},
      {"set_force_pcm_for_dsd", R"({"Enabled":true})", false,
       rejection(invalid + "command set_force_pcm_for_dsd missing required key enabled")},
      {"get_force_pcm_for_dsd", R"({})", true, "false"},
      {"set_force_pcm_for_dsd", R"({"enabled":true})", true, "null"},
      {"get_force_pcm_for_dsd", R"({})", true, "true"},
      // Admitted by the access list but without a command: "not found".
      {"get_zones", R"({})", false, rejection("Command get_zones not found")},
      {"get_dsp_config", R"({})", false, rejection("Command get_dsp_config not found")},
      // A transport command of the table checks its arguments before it runs.
      {"play", R"({})", false,
       rejection("invalid args `rendererId` for command `play`: command play missing required key rendererId")},
      // Not admitted by the access list, handled or not: refused before dispatch.
      {"observe_track_transition", R"({})", false,
       rejection("Command observe_track_transition not allowed by ACL")},
      {"abc", R"({})", false, rejection("Command abc not allowed by ACL")},
      {"get_force_pcm_for_dsX", R"({})", false,
       rejection("Command get_force_pcm_for_dsX not allowed by ACL")},
      {"GET_FORCE_PCM_FOR_DSD", R"({})", false,
       rejection("Command GET_FORCE_PCM_FOR_DSD not allowed by ACL")},
      // Optional arguments may be missing or null.
      {"diagnostic_log_js", R"({"level":"info","category":"render","message":"m"})", true, "null"},
      {"diagnostic_log_js", R"({"level":"info","category":"render","message":"m","data":null})",
       true, "null"},
      {"diagnostic_log_js", R"({"level":1,"category":"render","message":"m"})", false,
       rejection("invalid args `level` for command `diagnostic_log_js`: invalid type: integer "
                 "`1`, expected a string")},
      // Asynchronous commands answer from a task.
      {"get_proxy_port", R"({})", true, "0"},
      {"local_library_force_retry_source", R"({"sourceId":"none"})", true,
       R"({"backoff_cleared":false,"session_backoffs":[],"source_id":"none"})"},
      {"is_local_file_server_healthy", R"({})", true, "false"},
  };
  for (const Case& c : cases) {
    const DispatchAnswer answer = call(c.name, c.args);
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.value.dump(), c.answer);
  }
}

TEST_F(CommandDispatchTest, argument_shapes_of_the_row_reject_in_declared_order_before_the_body) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      // The renderer list comes first: with the rest missing too, it is the one named.
      {"multizone_play", R"({"renderers":5})",
       "invalid args `renderers` for command `multizone_play`: invalid type: expected a sequence"},
      {"multizone_play", R"({"renderers":[7]})",
       "invalid args `renderers` for command `multizone_play`: invalid type: expected struct MultizoneRenderer"},
      {"multizone_play", R"({"renderers":[]})",
       "invalid args `uri` for command `multizone_play`: command multizone_play missing required key uri"},
      {"read_cover_art_batch", R"({"hashes":["a",1],"preferThumb":"no"})",
       "invalid args `hashes` for command `read_cover_art_batch`: expected a list of texts"},
      {"read_cover_art_batch", R"({"hashes":[],"preferThumb":"no"})",
       "invalid args `preferThumb` for command `read_cover_art_batch`: invalid type: string \"no\", expected a boolean"},
      {"check_sources_accessible", R"({"paths":"/x"})",
       "invalid args `paths` for command `check_sources_accessible`: expected a list"},
      {"set_web_state_entries", R"({"entries":{"a":"1","b":2}})",
       "invalid args `entries` for command `set_web_state_entries`: invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const DispatchAnswer answer = call(c.name, c.args);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value.dump(), rejection(c.text));
  }
  // The probe's id is the one argument a wrong type does not reject: the probe answers without it.
  const DispatchAnswer probe = call("ipc_transport_probe", R"({"probeId":5})");
  EXPECT_TRUE(probe.resolved) << probe.value.dump();
}

TEST_F(CommandDispatchTest, invoke_handler_only_claims_names_of_its_table) {
  // Every command runs below, "install_daemon" and "start_daemon" among them: the context's
  // service manager only records, so no background service is started and left running by a test.
  const std::string too_long(kMaxCommandNameLength + 1, 'a');
  for (const std::string& name :
       {std::string("abc"), std::string("zzzz"), too_long, std::string("get_force_pcm_for_dsX"),
        std::string("get_zones"), std::string("")}) {
    AnswerRecorder recorder;
    EXPECT_FALSE(invoke_handler({name, nlohmann::json::object(), recorder.channel(), context()}))
        << name;
    EXPECT_FALSE(recorder.now().answered) << "an unknown name is released unanswered";
  }
  for (const Command& command : command_table()) {
    EXPECT_GE(command.name.size(), kMinCommandNameLength);
    EXPECT_LE(command.name.size(), kMaxCommandNameLength);
    AnswerRecorder recorder;
    EXPECT_TRUE(invoke_handler({std::string(command.name), nlohmann::json::object(),
                                recorder.channel(), context()}))
        << command.name;
    EXPECT_TRUE(recorder.wait().answered) << command.name << " answers on every path";
  }
}

TEST_F(CommandDispatchTest, asynchronous_command_returns_before_its_body_runs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime_->post([released] { released.wait(); }, "blocker");

  AnswerRecorder recorder;
  EXPECT_TRUE(invoke_handler({"get_environment", nlohmann::json::object(), recorder.channel(),
                              context()}));
  EXPECT_FALSE(recorder.now().answered);
  release.set_value();
  const DispatchAnswer answer = recorder.wait();
  ASSERT_TRUE(answer.answered);
  EXPECT_TRUE(answer.value.is_string());
}

TEST_F(CommandDispatchTest, poisoned_state_answers_the_lock_error_and_changes_nothing) {
  try {
    auto locked = state_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->is_poisoned());
  const std::string poisoned = rejection("Lock: poisoned lock: another task failed inside");
  EXPECT_EQ(call("get_force_pcm_for_dsd", "{}").value.dump(), poisoned);
  EXPECT_EQ(call("set_force_pcm_for_dsd", R"({"enabled":true})").value.dump(), poisoned);
  EXPECT_EQ(call("get_proxy_port", "{}").value.dump(),
            rejection("poisoned lock: another task failed inside"));
}

TEST_F(CommandDispatchTest, get_auth_health_answers_the_health_in_its_event_form) {
  auth_health::ProgramHealth& health = sign_in_->health.health;
  const auto health_answer = [&](const std::string& args_json) {
    return call_in(context_with_sign_in(), "get_auth_health", args_json);
  };
  EXPECT_EQ(health_answer("{}").value.dump(), R"({"status":"healthy"})");
  (void)auth_health::observe_burn(health, false);
  EXPECT_EQ(health_answer("{}").value.dump(), R"({"status":"degraded"})");
  (void)auth_health::observe_burn(health, true);
  const DispatchAnswer reauth = health_answer(R"({"unused":1})");
  EXPECT_TRUE(reauth.resolved);
  EXPECT_EQ(reauth.value, auth_health::snapshot(health).to_event_json());
  EXPECT_EQ(reauth.value["status"], "reauth_required");
  EXPECT_EQ(reauth.value["reason"], "family_revoked");
  EXPECT_GT(reauth.value["since_unix"].get<std::uint64_t>(), 0u);
  (void)auth_health::observe_recovery_success(health);
  EXPECT_EQ(health_answer("{}").value.dump(), R"({"status":"healthy"})");
}

TEST_F(CommandDispatchTest, service_commands_act_through_the_service_manager_of_their_context) {
  const DispatchAnswer status = call("check_headless_service_status", "{}");
  EXPECT_TRUE(status.resolved);
  EXPECT_EQ(status.value.dump(), R"({"plist_exists":false,"service_loaded":false})");
  EXPECT_EQ(services_->calls, std::vector<std::string>{"is_loaded com.quentra.corvane.connector"});

  // Without a manager of its own a command refuses; it never reaches for another one.
  CommandContext without_manager = context();
  without_manager.services = nullptr;
  for (const char* name : {"check_headless_service_status", "get_daemon_status", "get_sign_in_service_state",
                           "verify_daemon_installation", "stop_daemon", "shutdown_remote_access"}) {
    const DispatchAnswer refused = call_in(without_manager, name, "{}");
    EXPECT_FALSE(refused.resolved) << name;
    EXPECT_EQ(refused.value.dump(), rejection("state not managed: ServiceManager")) << name;
  }
  EXPECT_EQ(services_->calls.size(), 1u);
}

TEST(CommandTable, access_list_admits_161_names) {
  EXPECT_EQ(command_table().size(), 161u);
  std::size_t admitted = 0;
  std::set<std::string_view> names;
  for (const Command& command : command_table()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name << " has one row";
    EXPECT_EQ(find_command(command.name), &command) << command.name;
    if (command_admitted(command.name)) ++admitted;
  }
  EXPECT_EQ(admitted + 8, 161u);
  EXPECT_EQ(admitted_command_count(), 161u);
  // The page's sign-out.
  EXPECT_TRUE(command_admitted("clear_credentials"));
  // Lifting a source's storage-stall back-off is the page's own button.
  EXPECT_TRUE(command_admitted("local_library_force_retry_source"));
  EXPECT_FALSE(command_admitted("observe_track_transition"));
  EXPECT_TRUE(command_admitted("get_zones")) << "admitted although no command answers it";
  EXPECT_FALSE(command_admitted("no_such_command"));
}

TEST(Environment, is_taken_exactly_as_set) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  };
  const char* saved = std::getenv("CORVANE_ENV");
  const std::string saved_text = saved ? saved : "";
  for (const Case& c : {Case{nullptr, "production"}, Case{"staging ", "staging "},
                        Case{"", ""}, Case{"\xff", "production"}}) {
    if (c.value) ::setenv("CORVANE_ENV", c.value, 1);
    else ::unsetenv("CORVANE_ENV");
    runtime::Options options;
    options.worker_threads = 1;
    auto rt = std::make_shared<runtime::Runtime>(options);
    AnswerRecorder recorder;
    CommandContext context;
    context.runtime = rt;
    route_command("get_environment", "{}", recorder.channel(), context);
    EXPECT_EQ(recorder.wait().value, c.expected);
    rt->shutdown(std::chrono::milliseconds(100));
  }
  if (saved) ::setenv("CORVANE_ENV", saved_text.c_str(), 1);
  else ::unsetenv("CORVANE_ENV");
}

}  // namespace
}  // namespace corvane::app
