// Both programs killed at random moments around their refresh grant, against the fake cloud's
// strictly rotating token endpoint (a spent token presented again revokes its family). After
// every kill the sign-in on disk is whole and holds either the token the grant issued or,
// with the grant noted as unanswered, the token it presented; the next start goes on with the
// issued token, or ends the session as an interrupted sign-in. No kill ever ends in a revoked
// family. Each program also shows how long the rotated token lives only in its memory: from
// the moment the endpoint spent the old token to the moment the rewrite is visible on disk.
// The kills of one program run in lanes side by side, each lane a data directory and a token
// family of its own: a start of the service waits 2 s before its first refresh. One more lane
// leaves a grant unanswered for good; its restart's interrupted sign-in is seen told as such,
// to the app's page and to the cloud as an incident.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "peers/fake_cloud_process.hpp"
#include "peers/looping_reader.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace refresh_kills {
namespace {

using corvane::FakeCloudProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kApiKey = "anon-key-for-kill-runs";
constexpr const char* kFleetKey = "fleet-key-for-kill-runs";
constexpr const char* kInterruptedMessage = "Sign-in interrupted — sign in again to restore remote access";
constexpr int kKills = 40;

std::int64_t unix_micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string fingerprint_on_disk(const fs::path& file) {
  const auto record = nlohmann::json::parse(read_whole_file(file), nullptr, false);
  if (!record.is_object()) return {};
  return corvane::hash::token_fingerprint(record.value("refresh_token", ""));
}

// The diagnostic events named `name` in every JSON-lines log below `root`.
std::size_t diagnostic_events(const fs::path& root, std::string_view name) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) count += line.find(name) != std::string::npos ? 1 : 0;
  }
  return count;
}

// The cloud's token grants as they are logged, read on from where the last look ended: lanes
// poll it finely, and the whole log parsed at every poll would cost more than the kills.
class GrantWatch {
 public:
  explicit GrantWatch(fs::path events) : events_(std::move(events)) {}

  // The grant of the token of `presented`, once it is logged.
  std::optional<nlohmann::json> grant_of(const std::string& presented) {
    std::ifstream in(events_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("path", "") != "/auth/v1/token") continue;
      if (event.value("token_fp", "") == presented) return event;
    }
    return std::nullopt;
  }

 private:
  fs::path events_;
  std::size_t offset_ = 0;
};

// SIGKILL to the whole group at once: nothing of the program runs after it, as after a crash or
// a power cut (a SIGTERM would let the refresh finish).
void kill_hard(ChildProcess& process) {
  if (process.pid() > 0) ::kill(-process.pid(), SIGKILL);
  process.kill_now();
}

// What a program's page reported of the "session_expired" events it got: how many, and the
// latest payload.
struct PageTold {
  std::size_t count = 0;
  nlohmann::json latest;
};

// A program whose every start refreshes the sign-in at once.
class Program {
 public:
  virtual ~Program() = default;
  virtual void start() = 0;
  virtual void kill() = 0;
  virtual fs::path data_dir() const = 0;
  // The end of the program's text log, for a failure's message.
  virtual std::string log_tail() const = 0;
  // Nothing for a program without a page.
  virtual std::optional<PageTold> page_told() { return std::nullopt; }
};

class ServiceProgram final : public Program {
 public:
  ServiceProgram(const fs::path& root, std::map<std::string, std::string> environment)
      : root_(root), environment_(std::move(environment)) {
    fs::create_directories(root_ / "home");
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    environment_.insert({{"HOME", (root_ / "home").string()},
                         {"CORVANE_SUPPORT_DIR", data_dir().string()},
                         {"XDG_DATA_HOME", ""},
                         {"XDG_STATE_HOME", ""},
                         {"XDG_CONFIG_HOME", ""},
                         {"XDG_RUNTIME_DIR", ""}});
  }
  void start() override {
    process_ = ChildProcess::start({CORVANE_SERVICE_BINARY}, environment_, root_ / "service.out", root_ / "service.err");
  }
  void kill() override { kill_hard(process_); }
  fs::path data_dir() const override { return root_ / "data"; }
  std::string log_tail() const override {
    const std::string log = read_whole_file(root_ / "home/.local/state/corvane/logs/CorvaneConnector_rCURRENT.log");
    return log.size() > 12000 ? log.substr(log.size() - 12000) : log;
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> environment_;
  ChildProcess process_;
};

// The app with no service beside it refreshes for itself; its page asks for a token at load
// and reports every "session_expired" it is told to the test.
class AppProgram final : public Program {
 public:
  AppProgram(const fs::path& root, const std::map<std::string, std::string>& environment) : app_(root) {
    for (const auto& [name, value] : environment) app_.environment()[name] = value;
    std::ofstream(app_.folders().bundle / "index.html", std::ios::trunc)
        << "<!doctype html><html><head><title>Corvane</title></head><body><script>"
           "var ipc = window.__CORVANE_IPC__;"
           "ipc.listen('session_expired', function (event) {"
           "  var frame = document.createElement('iframe');"
           "  frame.src = '" << app_.reports().origin() << kToldPath << "?report=' +"
           "    encodeURIComponent(JSON.stringify(event && event.payload));"
           "  document.body.appendChild(frame);"
           "});"
           "ipc.invoke('ensure_fresh_token', {}).catch(function () {});"
           "</script></body></html>";
  }
  bool ok() const { return app_.ok(); }
  void start() override { app_.start_on_bundle(); }
  void kill() override { kill_hard(app_.app()); }
  fs::path data_dir() const override { return app_.folders().support; }
  std::string log_tail() const override { return app_.log_tail(12000); }
  std::optional<PageTold> page_told() override {
    const auto latest = app_.reports().query_value(kToldPath, "report");
    return PageTold{app_.reports().request_count(kToldPath),
                    latest ? nlohmann::json::parse(*latest, nullptr, false) : nlohmann::json()};
  }

 private:
  static constexpr const char* kToldPath = "/session_expired";
  AppUnderTest app_;
};

struct KillCounts {
  int kills = 0;
  int kept = 0;         // the kill found the issued token on disk
  int interrupted = 0;  // the restart ended the session as an interrupted sign-in
  std::vector<std::int64_t> windows_us;

  void add(const KillCounts& lane) {
    kills += lane.kills;
    kept += lane.kept;
    interrupted += lane.interrupted;
    windows_us.insert(windows_us.end(), lane.windows_us.begin(), lane.windows_us.end());
  }
};

std::int64_t median_of(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class RefreshKills : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
    inside_.emplace(sandbox_);
    cloud_.emplace(std::vector<std::string>{"--auth", "127.0.0.1", "--apikey", kApiKey, "--token-life", "3600",
                                            "--fleet-key", kFleetKey});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
  }

  // The fleet uploads go to the cloud too (every route is served on every role).
  std::map<std::string, std::string> environment() const {
    return {{"CORVANE_AUTH_ORIGIN", cloud_->origin("auth")}, {"CORVANE_AUTH_APIKEY", kApiKey},
            {"CORVANE_API_ORIGIN", cloud_->origin("auth")}, {"CORVANE_FLEET_KEY", kFleetKey},
            {"SSL_CERT_FILE", cloud_->ca_file()}};
  }

  // The incident snapshots the cloud received with `trigger`.
  std::size_t incident_uploads(const std::string& trigger) const {
    std::size_t count = 0;
    for (const auto& upload : cloud_->events("upload")) count += upload["body"].value("trigger", "") == trigger ? 1 : 0;
    return count;
  }

  // A new family, its first token written as the sign-in; the access-token copy of an earlier
  // family goes with it.
  void sign_in(const fs::path& data) const {
    const auto token = cloud_->create_family("user-1", "ada@example.com");
    ASSERT_EQ(token.size(), 12u);
    const nlohmann::json record{{"refresh_token", token}, {"user_id", "user-1"}, {"email", "ada@example.com"}};
    ASSERT_TRUE(corvane::fs::write_file_atomic(data / "auth.json", record.dump(), corvane::fs::FileMode::Private));
  }

  // Starts the program and waits for its grant of the token now on disk to reach the cloud;
  // the grant's event. Every token is granted at most once, and only in its own lane.
  std::optional<nlohmann::json> start_until_grant(Program& program, GrantWatch& watch) const {
    const std::string presented = fingerprint_on_disk(program.data_dir() / "auth.json");
    program.start();
    // Polled finely: the kill that follows is timed from the moment the grant is seen.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto grant = watch.grant_of(presented)) return grant;
      std::this_thread::sleep_for(500us);
    }
    return std::nullopt;
  }

  // The grant was answered "already used": the program must end the session as an interrupted
  // sign-in, never as a revoked family, and leave no sign-in behind. With `told`, it must also
  // tell it as such before it is killed: to its page, if it has one, and to the cloud as an
  // incident (3 s after the end).
  void expect_interrupted_sign_in(Program& program, const fs::path& logs, std::size_t& reported,
                                  bool told = false) const {
    const fs::path data = program.data_dir();
    EXPECT_TRUE(wait_until([&] { return diagnostic_events(logs, "\"auth_sign_in_interrupted\"") > reported; }, 10s))
        << "the lost answer was not reported as an interrupted sign-in";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(data / "auth.json"); }, 5s));
    if (told) expect_told_as_interrupted(program);
    program.kill();
    ++reported;
  }

  void expect_told_as_interrupted(Program& program) const {
    if (program.page_told()) {
      EXPECT_TRUE(wait_until([&] { return program.page_told()->count > 0; }, 10s))
          << "the page was not told of the interrupted sign-in";
      const auto told = *program.page_told();
      ASSERT_TRUE(told.latest.is_object()) << told.latest.dump();
      EXPECT_EQ(told.latest.value("trigger", ""), "sign_in_interrupted") << told.latest.dump();
      EXPECT_EQ(told.latest.value("user_message", ""), kInterruptedMessage) << told.latest.dump();
    }
    EXPECT_TRUE(wait_until([&] { return incident_uploads("sign_in_interrupted") > 0; }, 30s))
        << "no incident of the interrupted sign-in reached the cloud";
  }

  // Times the rotated token's life in memory alone: from the endpoint's spending of the old
  // token to the rewrite visible on disk. Each start is one grant left to finish.
  void measure_windows(Program& program, GrantWatch& watch, KillCounts& counts, int runs) const {
    const fs::path auth_json = program.data_dir() / "auth.json";
    for (int run = 0; run < runs; ++run) {
      const auto grant = start_until_grant(program, watch);
      ASSERT_TRUE(grant && (*grant)["result"] == "rotated") << (grant ? grant->dump() : "no grant");
      const std::string issued = grant->value("issued_fp", "");
      std::int64_t seen_at = 0;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (fingerprint_on_disk(auth_json) == issued) {
          seen_at = unix_micros_now();
          break;
        }
        std::this_thread::sleep_for(50us);
      }
      ASSERT_NE(seen_at, 0) << "the rotation never reached auth.json";
      counts.windows_us.push_back(seen_at - grant->value("spent_unix_us", std::int64_t{0}));
      program.kill();
    }
  }

  // A grant whose answer never leaves the cloud, its program killed while it waits: the
  // restart finds the token spent and ends the session as an interrupted sign-in, and tells it
  // as such. The cloud's faults are shared by all lanes: the kill lanes begin once this one's
  // fault is spent.
  void run_stalled_answer(Program& program, const fs::path& logs, std::latch& begun, KillCounts& counts) const {
    std::size_t reported = 0;
    const fs::path data = program.data_dir();
    GrantWatch watch(cloud_->directory() / "events.jsonl");
    sign_in(data);
    const bool queued = cloud_->queue_fault("rotate_then_stall");
    const auto stalled = queued ? start_until_grant(program, watch) : std::nullopt;
    begun.count_down();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(stalled && (*stalled)["outcome"] == "stall") << (stalled ? stalled->dump() : "no grant");
    std::this_thread::sleep_for(100ms);
    program.kill();
    EXPECT_EQ(fingerprint_on_disk(data / "auth.json"), stalled->value("token_fp", ""));
    const auto replayed = start_until_grant(program, watch);
    ASSERT_TRUE(replayed);
    EXPECT_EQ((*replayed)["result"], "already_used") << replayed->dump();
    expect_interrupted_sign_in(program, logs, reported, true);
    ++counts.interrupted;
    EXPECT_FALSE(fs::exists(data / "auth.json.revoked"));
    EXPECT_EQ(diagnostic_events(logs, "\"auth_json_invalidated\""), 0u) << "the lost answer ended in a revoked family";
  }

  // `kills` kills at random moments after the endpoint spent the token, each checked on disk and
  // by the next start. They spread over twice the lane's measured rotation-to-disk window, so
  // that about as many land before the rewrite as after it. They begin with `begun`.
  KillCounts run_kills(Program& program, const fs::path& logs, int kills, std::latch& begun) const {
    KillCounts counts;
    std::size_t reported = 0;
    const fs::path data = program.data_dir();
    const fs::path auth_json = data / "auth.json";
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    GrantWatch watch(cloud_->directory() / "events.jsonl");

    sign_in(data);
    begun.wait();
    // Every lane reads its sign-in all along, paced: the service's six readers, never pausing,
    // would take six cores from the programs they watch. At a read every 0.2 ms a torn rewrite,
    // which would come at each of the lane's rotations, is read within its first few.
    corvane::LoopingReader reader(auth_json, corvane::is_whole_fake_cloud_sign_in, {},
                                  std::chrono::microseconds(200));
    measure_windows(program, watch, counts, 3);
    const auto spread = std::clamp<std::int64_t>(2 * median_of(counts.windows_us), 5'000, 200'000);
    std::uniform_int_distribution<std::int64_t> delay_us(0, spread);
    std::optional<std::string> unanswered;

    while (counts.kills < kills && !::testing::Test::HasFatalFailure()) {
      const auto grant = start_until_grant(program, watch);
      if (!grant) {
        ADD_FAILURE() << "no grant after kill " << counts.kills << "\n" << program.log_tail();
        break;
      }
      if ((*grant)["result"] == "already_used") {
        EXPECT_EQ(unanswered, grant->value("token_fp", "")) << "a token the last kill had kept was presented again";
        expect_interrupted_sign_in(program, logs, reported);
        ++counts.interrupted;
        unanswered.reset();
        sign_in(data);
        continue;
      }
      EXPECT_FALSE(unanswered) << "the unanswered grant's token was not presented again: " << grant->dump();
      EXPECT_EQ((*grant)["result"], "rotated") << grant->dump();
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      program.kill();
      ++counts.kills;

      const std::string presented = grant->value("token_fp", "");
      const std::string issued = grant->value("issued_fp", "");
      const std::string on_disk = fingerprint_on_disk(auth_json);
      if (on_disk == issued) {
        ++counts.kept;
      } else {
        EXPECT_EQ(on_disk, presented) << "kill " << counts.kills << ": auth.json holds neither token";
        const auto marker = nlohmann::json::parse(read_whole_file(data / "auth.refresh.pending"), nullptr, false);
        EXPECT_TRUE(marker.is_object() && marker.value("fp", "") == presented)
            << "kill " << counts.kills << ": the rotation is lost but its grant is not noted as unanswered";
        unanswered = presented;
      }
      EXPECT_FALSE(fs::exists(data / "auth.json.revoked")) << "kill " << counts.kills;
    }
    if (unanswered) {
      const auto last = start_until_grant(program, watch);
      EXPECT_TRUE(last && (*last)["result"] == "already_used");
      expect_interrupted_sign_in(program, logs, reported);
      ++counts.interrupted;
    }
    reader.stop();
    EXPECT_EQ(reader.torn(), 0) << reader.last_torn();
    EXPECT_FALSE(fs::exists(data / "auth.json.revoked"));
    EXPECT_EQ(diagnostic_events(logs, "\"auth_json_invalidated\""), 0u) << "a kill ended in a revoked family";
    return counts;
  }

  // `lanes` programs made by `make`, `kKills` kills spread over them, run side by side, and one
  // more for the stalled answer, which the others wait for only until its fault is spent.
  template <typename Make>
  KillCounts run_lanes(int lanes, const Make& make) const {
    std::vector<KillCounts> results(static_cast<std::size_t>(lanes) + 1);
    std::latch begun(1);
    {
      std::vector<std::jthread> running;
      running.emplace_back([&] {
        const fs::path root = root_.path() / "stalled";
        auto program = make(root);
        run_stalled_answer(*program, root, begun, results.back());
      });
      for (int lane = 0; lane < lanes; ++lane) {
        running.emplace_back([&, lane] {
          const fs::path root = root_.path() / ("lane-" + std::to_string(lane));
          auto program = make(root);
          const int share = kKills / lanes + (lane < kKills % lanes ? 1 : 0);
          results[static_cast<std::size_t>(lane)] = run_kills(*program, root, share, begun);
        });
      }
    }
    KillCounts total;
    for (const auto& lane : results) total.add(lane);
    EXPECT_EQ(incident_uploads("auth_family_revoked"), 0u) << "a kill was reported as a revoked family";
    return total;
  }

  static void report(const char* program, KillCounts counts) {
    std::sort(counts.windows_us.begin(), counts.windows_us.end());
    const auto longest = counts.windows_us.empty() ? 0 : counts.windows_us.back();
    std::cout << "[refresh kills] " << program << ": " << counts.kills << " kills, " << counts.kept
              << " kept the rotation, " << counts.interrupted
              << " interrupted sign-ins (one of them the stalled answer); rotation-to-disk window median "
              << median_of(counts.windows_us) << " us, longest " << longest << " us\n";
  }

  corvane::testing::NetnsSandbox sandbox_{"refreshkill", {}, false};
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
  std::optional<FakeCloudProcess> cloud_;
  TempDir root_;
};

TEST_F(RefreshKills, the_service_killed_around_its_grants_keeps_every_durable_rotation_and_never_revokes_the_family) {
  const auto counts = run_lanes(6, [this](const fs::path& root) {
    return std::make_unique<ServiceProgram>(root, environment());
  });
  EXPECT_EQ(counts.kills, kKills);
  EXPECT_GE(counts.interrupted, 1);
  report("service", counts);
}

TEST_F(RefreshKills, the_app_killed_around_its_grants_keeps_every_durable_rotation_and_never_revokes_the_family) {
  const auto counts = run_lanes(2, [this](const fs::path& root) {
    auto app = std::make_unique<AppProgram>(root, environment());
    EXPECT_TRUE(app->ok()) << "no X display";
    return app;
  });
  EXPECT_EQ(counts.kills, kKills);
  EXPECT_GE(counts.interrupted, 1);
  report("app", counts);
}

}  // namespace
}  // namespace refresh_kills
