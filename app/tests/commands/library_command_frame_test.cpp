#include "commands/library_command_frame.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "logging/log_files.hpp"

namespace corvane::app::commands {
namespace {

struct FrameAnswer {
  int count = 0;
  bool resolved = false;
  std::string json_text;
};

// Records every answer a channel delivers, so a second one would show.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  FrameAnswer answer;
  AnswerChannel channel() {
    return AnswerChannel([this](bool resolved, std::string text) {
      std::lock_guard lock(mutex);
      ++answer.count;
      answer.resolved = resolved;
      answer.json_text = std::move(text);
      changed.notify_all();
    });
  }
  FrameAnswer wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return answer.count > 0; });
    return answer;
  }
};

FrameAnswer run_now(const LibraryBody& body, LibraryFrameOptions options = {}) {
  Recorder recorder;
  run_framed_body_now(recorder.channel(), "local_library_test", body, options);
  return recorder.wait();
}

TEST(LibraryCommandFrame, answers_in_the_forms_of_the_library_commands) {
  nlohmann::json built = nlohmann::json::object();
  built["success"] = true;
  built["catalogVersion"] = 3;
  built["albumId"] = "a";
  nlohmann::ordered_json record;
  record["sourceId"] = "s";
  record["albumsDeleted"] = 1;
  struct Case {
    const char* name;
    LibraryBody body;
    bool resolved;
    std::string json_text;
  };
  const std::vector<Case> cases = {
      {"built objects go out key-sorted", [&] { return Result<LibraryReply>(built); }, true,
       R"({"albumId":"a","catalogVersion":3,"success":true})"},
      {"records keep their field order", [&] { return Result<LibraryReply>(record); }, true,
       R"({"sourceId":"s","albumsDeleted":1})"},
      {"no result is null", [] { return Result<LibraryReply>(LibraryReply()); }, true, "null"},
      {"an error text is a JSON string", [] { return Result<LibraryReply>(Error("album query failed: x")); },
       false, R"("album query failed: x")"},
      {"an escaping exception is answered once",
       []() -> Result<LibraryReply> { throw std::runtime_error("boom"); }, false,
       R"("local_library_test task panicked: boom")"},
  };
  for (const Case& c : cases) {
    const FrameAnswer answer = run_now(c.body);
    EXPECT_EQ(answer.count, 1) << c.name;
    EXPECT_EQ(answer.resolved, c.resolved) << c.name;
    EXPECT_EQ(answer.json_text, c.json_text) << c.name;
  }
}

TEST(LibraryCommandFrame, a_refusal_reaches_the_page_as_a_string_holding_a_sorted_object) {
  const std::string text = library_refusal_text("library_busy_scanning", "Library is busy", {{"scan_active", true}});
  const FrameAnswer answer = run_now([&] { return Result<LibraryReply>(Error(text)); });
  ASSERT_FALSE(answer.resolved);
  const nlohmann::json outer = nlohmann::json::parse(answer.json_text);
  ASSERT_TRUE(outer.is_string());
  EXPECT_EQ(outer.get<std::string>(), R"({"code":"library_busy_scanning","message":"Library is busy","scan_active":true})");
}

TEST(LibraryCommandFrame, the_arm_returns_before_the_body_answers_from_the_runtime) {
  runtime::Options options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  options.name = "frame-test";
  auto runtime = std::make_shared<runtime::Runtime>(options);
  Recorder recorder;
  std::mutex gate;
  std::unique_lock hold(gate);
  CommandInvocation invocation{"local_library_test", nlohmann::json::object(), recorder.channel(), {}};
  invocation.context.runtime = runtime;
  run_library_body(invocation, [&] {
    std::lock_guard wait_for_test(gate);
    return Result<LibraryReply>(nlohmann::json{{"done", true}});
  });
  EXPECT_EQ(recorder.answer.count, 0);
  hold.unlock();
  const FrameAnswer answer = recorder.wait();
  EXPECT_EQ(answer.json_text, R"({"done":true})");
  runtime->shutdown(std::chrono::milliseconds(200));
}

std::vector<std::string> log_lines(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  for (const auto& file : logging::list_connector_log_files(dir)) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(LibraryCommandFrame, a_failure_writes_one_failed_or_busy_line_carrying_the_answered_text) {
  char pattern[] = "/tmp/corvane-frame-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  EXPECT_EXIT(
      {
        logging::reset_for_tests();
        logging::init_rotating_logger(dir, "CorvaneConnector");
        run_now([] { return Result<LibraryReply>(Error("source x not found")); });
        LibraryFrameOptions busy;
        busy.busy_line_when_scanning = true;
        run_now([] { return Result<LibraryReply>(Error(R"({"code":"library_busy_scanning"})")); }, busy);
        run_now([] { return Result<LibraryReply>(LibraryReply()); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> frame;
  for (const std::string& line : log_lines(dir)) {
    if (line.find("local_library::commands") != std::string::npos) frame.push_back(line);
  }
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_NE(frame[0].find("failed command=local_library_test duration_ms="), std::string::npos);
  EXPECT_NE(frame[0].find(" error=source x not found"), std::string::npos);
  EXPECT_NE(frame[1].find("busy command=local_library_test duration_ms="), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::app::commands
