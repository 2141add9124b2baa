// The boot-time check's pieces that need no running service: reading versions from real
// executables (scripts padded like a service binary), the older layout's move, the legacy
// headless agent, and the whole-folder uninstall's refusals.

#include "service_control/daemon_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_refresh_owner.hpp"
#include "ipc/ipc_client.hpp"
#include "platform/service_manager.hpp"
#include "service_control/build_info.hpp"
#include "service_control/headless.hpp"
#include "service_control/service_agent.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::daemon_manager {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::service_manager;
using namespace std::chrono_literals;

// An executable shell script of at least `size` bytes (a comment pads it).
void write_script(const fs::path& path, const std::string& body, std::size_t size = 100'000) {
  fs::create_directories(path.parent_path());
  std::string text = "#!/bin/sh\n" + body + "\n";
  if (text.size() < size) text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ServiceVersion, the_first_dotted_word_without_leading_v_then_V) {
  const struct {
    const char* out;
    const char* err;
    const char* version;
  } cases[] = {
      {"corvane-service 11.0.326\n", "", "11.0.326"},
      {"v11.0.1", "", "11.0.1"},
      {"vV2.0", "", "2.0"},
      {"Vv2.0", "", "v2.0"},
      {"no version here", "corvane-service 3.1.4", "3.1.4"},
      {"0.0.0", "1.2", "1.2"},
      {"", "", "0.0.0"},
      {"nothing", "still nothing", "0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_output(c.out, c.err), c.version) << c.out << " | " << c.err;
}

class DaemonManagerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-dm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path unit() const { return manager_.agent_file_path(service_agent::kServiceLabel); }
  void write_unit_for(const fs::path& program) {
    sm::AgentDefinition agent = service_agent::service_agent_definition();
    agent.program = program;
    fs::create_directories(unit().parent_path());
    std::ofstream(unit()) << sm::unit_text(agent);
  }
  fs::path root_;
  sm::RecordingServiceManager manager_;
  ServiceLayoutLock layout_;
  daemon::ServiceHandoffDepth handoff_;
  instance_liveness::OwnHandoff instance_handoff_;
  ipc::ServiceClient client_;
};

TEST_F(DaemonManagerFiles, versions_are_read_from_stdout_stderr_or_read_as_none) {
  write_script(root_ / "out", "echo corvane-service 9.8.7");
  write_script(root_ / "err", "echo corvane-service V5.4 >&2");
  write_script(root_ / "hang", "exec sleep 30");
  write_script(root_ / "fails", "echo usage; exit 3");
  EXPECT_EQ(read_service_version_sync(root_ / "out"), "9.8.7");
  EXPECT_EQ(read_service_version_sync(root_ / "err"), "5.4");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_service_version_sync(root_ / "hang", 300ms), "0.0.0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "a hanging service is given up at the limit";
  EXPECT_EQ(read_service_version_sync(root_ / "fails"), "0.0.0");
  EXPECT_EQ(read_service_version_sync(root_ / "missing"), "0.0.0");

  // The older layout's executable is asked first, unless it reads as none.
  EXPECT_EQ(read_installed_service_version_from_paths(root_ / "out", root_ / "err"), "9.8.7");
  EXPECT_EQ(read_installed_service_version_from_paths(root_ / "fails", root_ / "err"), "5.4");
  EXPECT_EQ(read_installed_service_version_from_paths(root_ / "missing", root_ / "missing2"), "0.0.0");
}

TEST_F(DaemonManagerFiles, the_older_layout_moves_to_the_current_place_and_the_unit_follows) {
  const fs::path flat = legacy_flat_service_executable();
  write_script(flat, "echo corvane-service 1.0.0");
  write_unit_for(flat);
  migrate_legacy_service_layout_if_needed(layout_, manager_);
  const auto current = service_agent::installed_service_executable();
  EXPECT_FALSE(fs::exists(flat));
  ASSERT_TRUE(fs::exists(current)) << "the older copy keeps serving from the current place";
  EXPECT_EQ(read_service_version_sync(current), "1.0.0");
  std::ifstream in(unit());
  const auto agent = sm::parse_unit_text(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->program, current);
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"unload " + unit().filename().string(),
                                                       "load " + unit().filename().string()}));
}

TEST_F(DaemonManagerFiles, the_layout_move_waits_while_the_boot_time_check_holds_the_layout) {
  const fs::path flat = legacy_flat_service_executable();
  write_script(flat, "echo corvane-service 1.0.0");
  write_unit_for(flat);
  std::unique_lock boot_check(layout_.mutex);
  std::thread move([this] { migrate_legacy_service_layout_if_needed(layout_, manager_); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(flat)) << "the move may not touch the unit the check is writing";
  boot_check.unlock();
  move.join();
  EXPECT_FALSE(fs::exists(flat));
  EXPECT_TRUE(fs::exists(service_agent::installed_service_executable()));
}

TEST_F(DaemonManagerFiles, a_current_install_or_no_older_layout_is_left_alone) {
  write_unit_for(service_agent::installed_service_executable());
  migrate_legacy_service_layout_if_needed(layout_, manager_);
  EXPECT_TRUE(manager_.calls.empty()) << "the unit names the current place and no older copy exists";

  const fs::path flat = legacy_flat_service_executable();
  write_script(flat, "echo corvane-service 1.0.0");
  write_script(service_agent::installed_service_executable(),
               "echo corvane-service " + std::string(build_info::version()));
  migrate_legacy_service_layout_if_needed(layout_, manager_);
  EXPECT_TRUE(manager_.calls.empty()) << "the current copy is this build: nothing changes";
  EXPECT_TRUE(fs::exists(flat));
}

TEST_F(DaemonManagerFiles, nothing_is_checked_where_the_user_never_installed_the_service) {
  EXPECT_FALSE(service_installed_by_user(manager_));
  EXPECT_TRUE(ensure_daemon_current(layout_, manager_, handoff_, instance_handoff_, client_));
  EXPECT_TRUE(manager_.calls.empty());
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(DaemonManagerFiles, the_legacy_headless_agent_is_installed_inspected_and_removed) {
  EXPECT_TRUE(headless::uninstall_launch_agent(manager_)) << "nothing installed: done, no manager call";
  EXPECT_TRUE(manager_.calls.empty());
  ASSERT_TRUE(headless::install_launch_agent(manager_));
  std::ifstream in(headless::plist_path(manager_));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto agent = sm::parse_unit_text(text);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->arguments, std::vector<std::string>{"--headless"});
  EXPECT_FALSE(agent->restart_on_failure);
  EXPECT_EQ(headless::service_status_json(headless::check_service_status(manager_)),
            R"({"plist_exists":true,"service_loaded":true})");
  ASSERT_TRUE(headless::uninstall_launch_agent(manager_));
  EXPECT_FALSE(fs::exists(headless::plist_path(manager_)));
  EXPECT_EQ(headless::service_status_json(headless::check_service_status(manager_)),
            R"({"plist_exists":false,"service_loaded":false})");
}

TEST_F(DaemonManagerFiles, full_uninstall_removes_only_a_folder_that_is_plainly_ours) {
  const fs::path home = root_ / "home";
  fs::create_directories(home / "music");
  const char* saved_home = std::getenv("HOME");
  const std::string old_home = saved_home ? saved_home : "";
  ::setenv("HOME", home.c_str(), 1);
  fs::create_symlink(root_ / "data", root_ / "link");
  fs::create_directories(root_ / "foreign");
  std::ofstream(root_ / "foreign" / "thesis.txt") << "keep me";
  for (const fs::path& refused : {fs::path("/"), home, root_, root_ / "link", root_ / "foreign"}) {
    ::setenv("CORVANE_SUPPORT_DIR", refused.c_str(), 1);
    const Status removed = service_agent::full_uninstall(manager_, handoff_, client_);
    EXPECT_FALSE(removed) << refused;
    if (!removed) {
      EXPECT_EQ(removed.error().message.rfind("remove app data: ", 0), 0u);
    }
  }
  EXPECT_TRUE(fs::exists(home / "music"));
  EXPECT_TRUE(fs::exists(root_ / "foreign" / "thesis.txt"));

  ::setenv("CORVANE_SUPPORT_DIR", (root_ / "data").c_str(), 1);
  std::ofstream(root_ / "data" / "daemon_installed") << "installed";
  EXPECT_TRUE(service_agent::full_uninstall(manager_, handoff_, client_));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  ::setenv("CORVANE_SUPPORT_DIR", (root_ / "never-made").c_str(), 1);
  EXPECT_TRUE(service_agent::full_uninstall(manager_, handoff_, client_)) << "no data folder: done";
  if (saved_home) ::setenv("HOME", old_home.c_str(), 1);
}

// What the application's refresh rule says while the manager stops the service.
class OwnershipDuringStop final : public sm::ServiceManager {
 public:
  explicit OwnershipDuringStop(const daemon::ServiceHandoffDepth& handoff) : handoff_(handoff) {}
  std::optional<bool> app_defers_during_stop;

  std::string_view kind() const override { return "ownership-during-stop"; }
  fs::path agent_file_path(std::string_view label) const override { return fs::temp_directory_path() / label; }
  std::string agent_file_text(const sm::AgentDefinition& agent) const override { return sm::unit_text(agent); }
  Status load(const fs::path&) override { return {}; }
  void unload(const fs::path&) override {}
  Status kickstart(std::string_view) override { return {}; }
  Status stop(std::string_view) override {
    app_defers_during_stop = auth::auth_refresh_owner::gui_refresh_must_defer_to_service(handoff_);
    return {};
  }
  bool is_loaded(std::string_view) override { return true; }

 private:
  const daemon::ServiceHandoffDepth& handoff_;
};

TEST_F(DaemonManagerFiles, a_stop_keeps_refresh_with_the_service_until_it_is_done) {
  daemon::ServiceHandoffDepth handoff;
  OwnershipDuringStop manager(handoff);
  EXPECT_TRUE(service_agent::stop_daemon(manager, handoff, client_));
  ASSERT_TRUE(manager.app_defers_during_stop.has_value()) << "the manager was not asked to stop";
  EXPECT_TRUE(*manager.app_defers_during_stop) << "the app may refresh while the service stops";
  EXPECT_EQ(handoff.depth.load(), 0u);
  EXPECT_FALSE(auth::auth_refresh_owner::gui_refresh_must_defer_to_service(handoff));
}

}  // namespace
}  // namespace corvane::daemon_manager
