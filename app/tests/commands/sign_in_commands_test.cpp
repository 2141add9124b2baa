#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_seed_nonce.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/token_fp.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "support/access_jwt.hpp"
#include "commands/routed_command.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

const std::string kToken = "refresh-token-aaaaaaaaaaaa";
const std::string kRotated = "refresh-token-bbbbbbbbbbbb";

std::string sign_in_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The background service's socket as these commands use it: every connection's command line is
// recorded and answered with `reply`.
class FakeServiceSocket {
 public:
  FakeServiceSocket(const std::filesystem::path& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServiceSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string line;
      char byte = 0;
      while (::read(client, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      const std::string answer = reply_ + "\n";
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards commands_
  std::vector<std::string> commands_;
};

// A data directory of its own with a known machine identifier, and a runtime for the
// asynchronous commands; the page calls from the UI bundle's origin.
class SignInCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-sign-in-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    std::ofstream(root_ / "machine_id") << "host-1234\n";
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 2});
    context_.runtime = runtime_;
    context_.auth_process = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
    context_.origin = "corvane-app://localhost";
  }
  void TearDown() override {
    runtime_.reset();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::filesystem::remove_all(root_);
  }

  routed_command::Answer call(const std::string& name, const json& args = json::object()) {
    return routed_command::call(name, args, context_);
  }
  std::string begin_nonce() { return call("begin_auth_seed_nonce").value.at("nonce").get<std::string>(); }
  json seed_args(const std::string& nonce, const std::string& token, const std::string& user = "user-1") const {
    return {{"nonce", nonce}, {"refreshToken", token}, {"userId", user}, {"email", "a@example.com"}};
  }
  std::filesystem::path auth_json() const { return root_ / "auth.json"; }
  std::filesystem::path socket() const { return root_ / "corvane.sock"; }
  void store_sign_in(const std::string& token, const std::string& user) {
    ASSERT_TRUE(auth::write_auth_json_inner(*context_.auth_process, {token, user, "a@example.com"}, true));
  }

  std::filesystem::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  CommandContext context_;
};

std::string token_refusal_text(std::size_t length) {
  return "invalid refresh token (len=" + std::to_string(length) + "), refusing to write";
}

// Every file in the data directory by name, with its content.
std::map<std::string, std::string> data_directory_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = sign_in_file_text(entry.path());
  }
  return files;
}

// Bad input from the page and bad files from other processes or an earlier run, one case each:
// each is answered with its own text (or, for a file, read as no value) and nothing is written.
// A corrupt expiry is the one exception: the file is moved aside whole for a clean sign-in.
TEST_F(SignInCommandsTest, bad_input_gets_its_text_and_writes_nothing) {
  FakeServiceSocket service(socket(), R"({"ok":true})");
  const std::string no_flow = "no active sign-in flow — call begin_auth_seed_nonce first";
  const std::string big(1024 * 1024, 'x');
  std::string nonce;
  const auto seed_with = [&](const std::string& token, const std::string& user = "user-1") {
    return [&, token, user] {
      const auto answer = call("seed_credentials", seed_args(nonce, token, user));
      EXPECT_FALSE(answer.resolved);
      EXPECT_TRUE(auth::peek_auth_seed_nonce(context_.auth_process->seed_nonce, nonce)) << "a refusal used the nonce up";
      return answer.value.get<std::string>();
    };
  };
  const auto read_sign_in = [&] {
    const auto answer = call("read_auth_json");
    EXPECT_FALSE(answer.resolved);
    return answer.value.get<std::string>();
  };
  const auto heartbeat = [] { return auth::auth_refresh_owner::heartbeat_file_is_fresh() ? "fresh" : "stale"; };
  const auto lock_holder = [] {
    const auto pid = auth::read_refresh_lock_holder_pid(auth::refresh_lock_path());
    return pid ? "pid " + std::to_string(*pid) : std::string("no holder");
  };
  const std::int64_t now = time::unix_seconds(time::system_clock().now_system());

  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::function<void()> prepare;
    std::function<std::string()> run;
    std::string expected;
    bool prefix_only = false;
    bool moved_aside = false;
  };
  const Case cases[] = {
      {"nonce missing", {}, [&] { nonce = begin_nonce(); },
       [&] {
         return call("seed_credentials", json{{"refreshToken", kToken}, {"userId", "user-1"}, {"email", "e"}})
             .value.get<std::string>();
       },
       "invalid args `nonce` for command `seed_credentials`: command seed_credentials missing required key nonce"},
      {"wrong nonce", {}, [&] { nonce = begin_nonce(); },
       [&] { return call("seed_credentials", seed_args(nonce + "0", kToken)).value.get<std::string>(); },
       "invalid auth seed nonce"},
      // Restored from the file with the age it had: two seconds later its 600 s are over.
      {"expired nonce", {{"auth.seed.pending", json{{"nonce", "n-1"}, {"issued_at_unix", now - 599}}.dump()}},
       [&] {
         EXPECT_EQ(call("seed_credentials", seed_args("n-0", kToken)).value, "invalid auth seed nonce");
         std::this_thread::sleep_for(std::chrono::milliseconds(2100));
       },
       [&] { return call("seed_credentials", seed_args("n-1", kToken)).value.get<std::string>(); },
       "auth seed nonce expired"},
      {"consumed nonce", {},
       [&] {
         nonce = begin_nonce();
         ASSERT_TRUE(call("seed_credentials", seed_args(nonce, kToken)).resolved);
       },
       [&] { return call("seed_credentials", seed_args(nonce, kRotated)).value.get<std::string>(); }, no_flow},
      {"blank userId", {}, [&] { nonce = begin_nonce(); }, seed_with(kToken, " \t"), token_refusal_text(kToken.size())},
      {"a key name as the token", {}, [&] { nonce = begin_nonce(); }, seed_with("refreshToken"), token_refusal_text(12)},
      {"the machine identifier's head", {}, [&] { nonce = begin_nonce(); }, seed_with("host-aaaaaaaaaaaaaaaaaaaa"),
       token_refusal_text(25)},
      {"19-byte token", {}, [&] { nonce = begin_nonce(); }, seed_with(std::string(19, 'r')), token_refusal_text(19)},
      {"1 MiB token", {}, [&] { nonce = begin_nonce(); }, seed_with(big), token_refusal_text(big.size())},
      {"auth.json not JSON", {{"auth.json", "{refresh_token: nope"}}, {}, read_sign_in, "parse auth.json: ", true},
      {"auth.json with a duplicate key",
       {{"auth.json", R"({"refresh_token":")" + kToken + R"(","refresh_token":")" + kRotated +
                          R"(","user_id":"user-1","email":"e"})"}},
       {}, read_sign_in, "parse auth.json: ", true},
      {"auth.json with expires_at true",
       {{"auth.json", R"({"refresh_token":")" + kToken + R"(","user_id":"user-1","expires_at":true})"}}, {},
       read_sign_in, "read auth.json: ", true, true},
      {"garbage refused fingerprints", {{"auth.refused_fps", std::string("[\"x\",7]\n\xff\xfe\0z\n", 13)}},
       {}, [&] { return std::string(auth::is_refresh_fp_dead(context_.auth_process->dead_refresh, auth::token_fp(kToken)) ? "refused" : "usable"); },
       "usable"},
      {"heartbeat abc", {{"auth.service_refresh_heartbeat", "abc"}}, {}, heartbeat, "stale"},
      {"heartbeat +123", {{"auth.service_refresh_heartbeat", "+123"}}, {}, heartbeat, "stale"},
      {"heartbeat 0", {{"auth.service_refresh_heartbeat", "0"}}, {}, heartbeat, "stale"},
      {"heartbeat of now", {{"auth.service_refresh_heartbeat", std::to_string(now)}}, {}, heartbeat, "fresh"},
      {"lock file abc", {{"auth.refresh.lock", "abc"}}, {}, lock_holder, "no holder"},
      {"lock file +123", {{"auth.refresh.lock", "+123"}}, {}, lock_holder, "pid 123"},
      {"lock file 0", {{"auth.refresh.lock", "0"}}, {}, lock_holder, "pid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, content] : data_directory_files(root_)) {
      if (name != "machine_id") std::filesystem::remove(root_ / name);
    }
    auth::forget_auth_seed_nonce_in_memory(context_.auth_process->seed_nonce);
    for (const auto& [name, content] : c.files) std::ofstream(root_ / name, std::ios::binary) << content;
    if (c.prepare) c.prepare();
    auto before = data_directory_files(root_);

    const std::string outcome = c.run();
    if (c.prefix_only) EXPECT_TRUE(outcome.starts_with(c.expected)) << outcome;
    else EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(outcome.find(kToken), std::string::npos) << "the text shows the token";

    auto after = data_directory_files(root_);
    if (c.moved_aside) {
      const auto aside = std::find_if(after.begin(), after.end(),
                                      [](const auto& file) { return file.first.starts_with("auth.json.quarantined-"); });
      ASSERT_NE(aside, after.end());
      EXPECT_EQ(aside->second, before["auth.json"]);
      after.erase(aside);
      before.erase("auth.json");
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(SignInCommandsTest, a_seed_is_written_handed_to_the_service_and_ends_a_sign_out) {
  FakeServiceSocket service(socket(), R"({"ok":true,"fp":"f"})");
  store_sign_in(kToken, "user-1");
  ASSERT_TRUE(call("clear_credentials").resolved);
  ASSERT_TRUE(auth::credentials_cleared_marker_active());

  const std::string nonce = begin_nonce();
  const auto answer = call("seed_credentials", seed_args(nonce, kRotated, "user-2"));
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(answer.value, json::parse(R"({"ack":true,"daemon":{"fp":"f","ok":true},"written":true})"));
  EXPECT_EQ(json::parse(sign_in_file_text(auth_json()))["refresh_token"], kRotated);
  EXPECT_FALSE(auth::credentials_cleared_marker_active());
  EXPECT_FALSE(std::filesystem::exists(root_ / "auth.seed.pending"));
  EXPECT_EQ(service.commands(), (std::vector<std::string>{"clear_credentials", "auth_reload"}));
}

// A context built without the program's sign-in memory has no flow to begin or finish: both
// commands answer an error, and nothing reaches the data directory or the service.
TEST_F(SignInCommandsTest, without_the_sign_in_memory_no_seed_flow_begins_or_ends) {
  FakeServiceSocket service(socket(), R"({"ok":true})");
  context_.auth_process = nullptr;
  const auto begun = call("begin_auth_seed_nonce");
  EXPECT_FALSE(begun.resolved);
  EXPECT_EQ(begun.value, "no sign-in state to keep the nonce in");
  const auto seeded = call("seed_credentials", seed_args("n-0", kToken));
  EXPECT_FALSE(seeded.resolved);
  EXPECT_EQ(seeded.value, "no active sign-in flow — call begin_auth_seed_nonce first");
  // Neither a rotation nor a refresh runs without the state that the write and the refresh keep.
  const json rotation{{"refreshToken", kRotated}, {"userId", "user-1"}, {"email", "a@example.com"}};
  for (const std::string command : {"write_auth_json", "ensure_fresh_token"}) {
    const auto answer = call(command, rotation);
    EXPECT_FALSE(answer.resolved) << command;
    EXPECT_EQ(answer.value, "no sign-in state in this context") << command;
  }
  // Nor is the page's token taken: the reload it may need is sent from that state.
  const auto page_token = call("set_auth_token", {{"token", "access-from-page"}});
  EXPECT_FALSE(page_token.resolved);
  EXPECT_EQ(page_token.value, "no sign-in state in this context");
  EXPECT_EQ(data_directory_files(root_), (std::map<std::string, std::string>{{"machine_id", "host-1234\n"}}));
  EXPECT_TRUE(service.commands().empty());
}

TEST_F(SignInCommandsTest, write_auth_json_takes_only_a_rotation_of_the_stored_account) {
  const std::string no_flow = "no active sign-in flow — call begin_auth_seed_nonce first";
  const json rotation{{"refreshToken", kRotated}, {"userId", "user-1"}, {"email", "a@example.com"}};
  EXPECT_EQ(call("write_auth_json", rotation).value, no_flow);
  EXPECT_FALSE(std::filesystem::exists(auth_json()));

  store_sign_in(kToken, "user-1");
  json other_account = rotation;
  other_account["userId"] = "user-2";
  EXPECT_EQ(call("write_auth_json", other_account).value, no_flow);
  json torn = rotation;
  torn["refreshToken"] = "refresh_token";
  EXPECT_EQ(call("write_auth_json", torn).value, token_refusal_text(13));
  EXPECT_EQ(json::parse(sign_in_file_text(auth_json()))["refresh_token"], kToken);

  const auto answer = call("write_auth_json", rotation);
  EXPECT_EQ(answer.value, json::parse(R"({"ack":true,"written":true})"));
  EXPECT_EQ(json::parse(sign_in_file_text(auth_json()))["refresh_token"], kRotated);
}

TEST_F(SignInCommandsTest, read_auth_json_hands_the_refresh_token_only_to_exactly_allowed_origins) {
  const auto missing = call("read_auth_json");
  EXPECT_FALSE(missing.resolved);
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("read auth.json: ")) << missing.value;

  store_sign_in(kToken, "user-1");
  struct Case {
    const char* origin;
    std::string token;
  };
  const Case cases[] = {
      {"corvane-app://localhost", kToken},
      {"https://app.corvane.io", kToken},
      {"https://app.corvane.io:443", kToken},
      {"https://pr-7.preview.corvane.io", ""},  // a wildcard deployment
      {"https://app.corvane.io.evil.example", ""},
      {"http://app.corvane.io", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    context_.origin = c.origin;
    const auto answer = call("read_auth_json");
    ASSERT_TRUE(answer.resolved) << c.origin;
    EXPECT_EQ(answer.value, (json{{"email", "a@example.com"}, {"refresh_token", c.token}, {"user_id", "user-1"}}))
        << c.origin;
  }
}

TEST_F(SignInCommandsTest, sign_out_answers_null_without_a_service_and_leaves_nothing_to_adopt) {
  store_sign_in(kToken, "user-1");
  std::ofstream(root_ / "auth_token") << "access-token";
  const auto answer = call("clear_credentials");
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(auth_json()));
  EXPECT_FALSE(std::filesystem::exists(root_ / "auth_token"));
  EXPECT_TRUE(auth::credentials_cleared_marker_active());
  const json rotation{{"refreshToken", kRotated}, {"userId", "user-1"}, {"email", "a@example.com"}};
  EXPECT_FALSE(call("write_auth_json", rotation).resolved);
  EXPECT_FALSE(std::filesystem::exists(auth_json()));
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// While the service owns refresh (here: a hand-off is open) the page's token comes from the
// service's socket; its refresh token reaches only exactly allowed origins.
TEST_F(SignInCommandsTest, ensure_fresh_token_asks_the_service_and_filters_the_refresh_token_by_origin) {
  store_sign_in(kToken, "user-1");
  FakeServiceSocket service(root_ / "corvane.sock",
                            R"({"access_token":"access-from-service","refresh_token":"refresh-from-service","rotated":true})");
  const daemon::ServiceHandoffScope handoff(context_.auth_process->service_handoff);
  struct Case {
    const char* origin;
    const char* refresh_token;
  };
  const Case cases[] = {{"corvane-app://localhost", "refresh-from-service"}, {"https://pr-7.preview.corvane.io", ""}};
  for (const Case& c : cases) {
    context_.origin = c.origin;
    const auto answer = call("ensure_fresh_token");
    ASSERT_TRUE(answer.resolved) << c.origin << " " << answer.value;
    EXPECT_EQ(answer.value,
              (json{{"access_token", "access-from-service"}, {"refresh_token", c.refresh_token}, {"rotated", true}}))
        << c.origin;
  }
  EXPECT_EQ(service.commands(), (std::vector<std::string>{"ensure_fresh_token", "ensure_fresh_token"}));
  EXPECT_EQ(sign_in_file_text(root_ / "auth_token"), "access-from-service");
}

// The page's token is held to the shape of a token endpoint's answer: anything else is refused
// and the sign-in held before it (the access-token copy, the adopted token, "auth.json") stays.
TEST_F(SignInCommandsTest, set_auth_token_adopts_a_jwt_from_the_page_and_refuses_other_text_keeping_the_sign_in) {
  const auto missing = call("set_auth_token");
  EXPECT_FALSE(missing.resolved);
  const std::string held = auth_test::access_jwt("user-1");
  const auto answer = call("set_auth_token", {{"token", held}});
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(sign_in_file_text(root_ / "auth_token"), held);
  EXPECT_EQ(auth::auth_session_adopt::take_pending_adopted_access(context_.auth_process->adoption), held);
  store_sign_in(kToken, "user-1");
  const auto files = data_directory_files(root_);

  const std::string other = auth_test::access_jwt("user-2");
  const std::string refused[] = {
      "access-from-page", "x.y.z", other.substr(0, 12) + "\n" + other.substr(12), other + "\n", " " + other,
      other + ".c2ln",    "",      other.substr(0, other.rfind('.') + 1),
  };
  for (const auto& token : refused) {
    SCOPED_TRACE(token);
    const auto answered = call("set_auth_token", {{"token", token}});
    EXPECT_FALSE(answered.resolved);
    EXPECT_EQ(answered.value, "set_auth_token: malformed access token (len=" + std::to_string(token.size()) + ")");
    EXPECT_EQ(data_directory_files(root_), files);
    EXPECT_EQ(auth::auth_session_adopt::take_pending_adopted_access(context_.auth_process->adoption), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::app
