#pragma once
// auth-racer (auth-racer/main.cpp) as a child process of a test, and the sign-in world the
// racers share: one fake cloud with a token family, one data directory, and the variables
// that point the racers at both.

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "fake_cloud_process.hpp"
#include "support/child_process.hpp"

namespace corvane {

// The whole content of a file; none when it cannot be opened.
inline std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AuthRacerProcess {
 public:
  // `arguments`: the mode and its values, as auth-racer takes them.
  explicit AuthRacerProcess(std::vector<std::string> arguments) : process_(with_binary(std::move(arguments)), /*with_input=*/true) {
    ready_line_ = process_.read_line(std::chrono::seconds(10));
    if (ready_line_.starts_with("READY pid=")) pid_ = static_cast<pid_t>(std::stol(ready_line_.substr(10)));
  }

  bool ready() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& ready_line() const { return ready_line_; }
  std::string read_line(std::chrono::milliseconds limit) { return process_.read_line(limit); }
  void kill_now() { process_.kill_now(); }
  // Lets a "refresh" racer start.
  bool go() { return process_.write_line("go"); }

  // The lines it printed up to its "DONE failures=F" line, that one included; an empty last
  // line when it did not finish within `limit`.
  std::vector<std::string> lines_until_done(std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.push_back(process_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now())));
      if (lines.back().starts_with("DONE ")) return lines;
    }
    lines.emplace_back();
    return lines;
  }

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), AUTH_RACER_BINARY);
    return arguments;
  }

  testing::ChildProcess process_;
  std::string ready_line_;
  pid_t pid_ = -1;
};

// Sets an environment variable for a scope (children started meanwhile inherit it) and puts
// the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// One data directory signed in to one fake cloud, the variables that lead this process and its
// racers there, and the cloud's view of the refresh grants.
class SignInWorld {
 public:
  static constexpr const char* kApiKey = "anon-key-for-tests";

  explicit SignInWorld(std::vector<std::string> cloud_flags = {})
      : cloud_(cloud_arguments(std::move(cloud_flags))),
        data_dir_(cloud_.directory() / "data"),
        support_dir_("CORVANE_SUPPORT_DIR", data_dir_.string()),
        origin_("CORVANE_AUTH_ORIGIN", cloud_.origin("auth")),
        apikey_("CORVANE_AUTH_APIKEY", kApiKey),
        trust_("SSL_CERT_FILE", cloud_.ca_file()) {}

  const FakeCloudProcess& cloud() const { return cloud_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // A new family with access tokens of `life`, its first refresh token written as the sign-in.
  std::string sign_in(std::chrono::seconds life) const {
    const auto token = cloud_.create_family("user-1", "ada@example.com", life);
    const nlohmann::json record{{"refresh_token", token}, {"user_id", "user-1"}, {"email", "ada@example.com"}};
    std::error_code ignored;
    std::filesystem::create_directories(data_dir_, ignored);
    std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all, ignored);
    (void)fs::write_file_atomic(data_dir_ / "auth.json", record.dump(), fs::FileMode::Private);
    return token;
  }

  // The token endpoint's log lines, in the order the cloud answered them.
  std::vector<nlohmann::json> grants() const {
    std::vector<nlohmann::json> found;
    for (auto& event : cloud_.events("request")) {
      if (event.value("path", "") == "/auth/v1/token") found.push_back(std::move(event));
    }
    return found;
  }

 private:
  static std::vector<std::string> cloud_arguments(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--auth", "127.0.0.2", "--apikey", kApiKey};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  FakeCloudProcess cloud_;
  std::filesystem::path data_dir_;
  ScopedVariable support_dir_;
  ScopedVariable origin_;
  ScopedVariable apikey_;
  ScopedVariable trust_;
};

}  // namespace corvane
