#include "fleet/field_report.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/build_info.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/log_test_support.hpp"
#include "state/listening_evidence.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::field_report {
namespace {

using log_test::ScopedEnv;

renderer::Renderer renderer_named(std::string id, std::string manufacturer = "Maker", std::string model = "M1") {
  renderer::Renderer renderer;
  renderer.id = std::move(id);
  renderer.name = "Living room";
  renderer.manufacturer = std::move(manufacturer);
  renderer.model = std::move(model);
  return renderer;
}

// Records the reports instead of posting them.
struct Outbox {
  std::vector<FieldReport> reports;
  ReportPoster poster() {
    return [this](FieldReport report, std::optional<std::string>) { reports.push_back(std::move(report)); };
  }
};

class FieldReportTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", root_.string());
    log_test::write_text(root_ / "machine_id", "host-1234\n");
  }
  void TearDown() override {
    support_.reset();
    log_test::TempDirTest::TearDown();
  }
  std::optional<ScopedEnv> support_;
};

enum class Step { failed_play, good_play, flush };

TEST_F(FieldReportTest, a_renderer_gets_at_most_one_report_per_run) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> reported_successes;  // one entry per report sent, in order
  };
  const Case cases[] = {
      {"two failures", {Step::failed_play, Step::failed_play}, {false}},
      {"failure then listening", {Step::failed_play, Step::good_play, Step::flush}, {false}},
      {"listening then failure", {Step::good_play, Step::flush, Step::failed_play}, {true}},
      {"two listening sessions", {Step::good_play, Step::flush, Step::good_play, Step::flush}, {true}},
      {"flush without a play", {Step::flush, Step::failed_play}, {false}},
      {"a play still open", {Step::good_play}, {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto renderer = renderer_named("uuid:case-" + std::to_string(index++));
    const auto reported = new_reported_devices();
    Outbox outbox;
    listening_evidence::ListeningEvidence evidence;
    gapless_coverage::GaplessCoverage coverage;
    for (const Step step : c.steps) {
      if (step == Step::flush) {
        flush_listening_field_report(evidence, coverage, renderer, std::nullopt, reported, outbox.poster());
      } else {
        send_field_report(evidence, coverage, renderer, step == Step::good_play, "no answer", std::nullopt, reported,
                          outbox.poster());
      }
    }
    std::vector<bool> successes;
    for (const auto& report : outbox.reports) successes.push_back(report.playback_succeeded);
    EXPECT_EQ(successes, c.reported_successes) << c.name;
  }
}

TEST_F(FieldReportTest, the_report_names_the_renderer_and_how_it_was_found) {
  const std::pair<const char*, const char*> methods[] = {
      {"raat-1234", "sood"}, {"bluesound-node", "bluesound_http"}, {"raat", "ssdp"}, {"uuid:abc", "ssdp"}};
  for (const auto& [id, method] : methods) {
    EXPECT_EQ(build_report(renderer_named(id), false, std::nullopt, 0, 0, {}).discovery_method, method) << id;
  }
  const auto report = build_report(renderer_named("uuid:x", "", ""), false, "refused", 0, 0, {});
  const auto body = nlohmann::ordered_json::parse(field_report_json(report));
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "renderer_name", "renderer_manufacturer", "renderer_model", "renderer_udn", "transport_type",
                      "discovery_method", "playback_attempted", "playback_succeeded", "failure_reason",
                      "connector_version", "platform", "machine_id_hash", "playback_duration_ms",
                      "consecutive_track_completions", "has_listening_evidence", "gapless_coverage",
                      "raw_renderer"}));
  EXPECT_TRUE(body["renderer_manufacturer"].is_null());
  EXPECT_TRUE(body["renderer_model"].is_null());
  EXPECT_EQ(body["failure_reason"], "refused");
  EXPECT_EQ(body["machine_id_hash"], "m7cb5daa78c7dd481");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["raw_renderer"].dump(), R"({"gapless_coverage":{"gap":0,"gapless":0,"handoff":0}})");
}

TEST_F(FieldReportTest, listening_evidence_needs_three_completions_or_ten_minutes) {
  const std::tuple<std::uint64_t, std::uint32_t, bool> cases[] = {
      {599'999, 2, false}, {600'000, 0, true}, {0, 3, true}, {0, 0, false}};
  for (const auto& [duration, completions, evidence] : cases) {
    EXPECT_EQ(
        build_report(renderer_named("uuid:e"), true, std::nullopt, duration, completions, {}).has_listening_evidence,
        evidence)
        << duration << " ms, " << completions << " completions";
  }
}

TEST_F(FieldReportTest, a_flush_for_a_renderer_the_state_no_longer_holds_closes_its_session_and_sends_nothing) {
  const auto state = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  const auto gone = renderer_named("uuid:gone");
  const auto kept = renderer_named("uuid:kept");
  {
    auto locked = state->lock();
    ASSERT_TRUE(locked);
    (*locked)->renderers[kept.id] = kept;
  }
  Outbox outbox;
  auto& evidence = state->transport().listening_evidence();
  evidence.begin_listening_session(gone.id);
  evidence.begin_listening_session(kept.id);
  (void)state->transport().gapless_coverage().record_boundary(kept.id, true, false, 0);
  flush_listening_field_report_for(evidence, state->transport().gapless_coverage(), state, gone.id, outbox.poster());
  EXPECT_FALSE(evidence.has_open_session(gone.id));
  EXPECT_TRUE(outbox.reports.empty());
  flush_listening_field_report_for(evidence, state->transport().gapless_coverage(), state, kept.id, outbox.poster());
  ASSERT_EQ(outbox.reports.size(), 1u);
  EXPECT_TRUE(outbox.reports[0].playback_succeeded);
  // The counts the report carries are the program's own.
  EXPECT_EQ(outbox.reports[0].gapless_coverage, (gapless_coverage::CoverageCounts{1, 0, 0}));
  EXPECT_FALSE(evidence.has_open_session(kept.id));
  auto locked = state->lock();
  EXPECT_TRUE((*locked)->reported_devices->lock()->contains(kept.id));
}

// A backend on the loopback that takes connections (the kernel completes them) and never answers.
class SilentBackend {
 public:
  SilentBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentBackend() { ::close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(FieldReportTest, the_owner_ending_cancels_a_post_still_waiting_for_the_backend) {
  SilentBackend backend;
  const ScopedEnv origin("CORVANE_API_ORIGIN", backend.origin());
  runtime::BackgroundTasks tasks;
  post_field_reports_on(tasks)(build_report(renderer_named("uuid:slow"), false, "refused", 0, 0, {}), std::nullopt);
  EXPECT_EQ(tasks.unjoined_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the post is now waiting for an answer
  const auto started = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(tasks.unjoined_count(), 0u);
}

TEST_F(FieldReportTest, the_beacon_context_names_the_machine_and_this_process) {
  const auto context = build_info::fleet_beacon_context();
  std::vector<std::string> keys;
  for (const auto& item : context.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "session"}));
  EXPECT_EQ(context["machine_id"], "host-1234");
  EXPECT_EQ(context["session"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(build_info::fleet_beacon_context()["session"], context["session"]);
}

}  // namespace
}  // namespace corvane::field_report
