#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_handler.hpp"
#include "common/runtime.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

TEST(SaveDeviceVerifiedFormat, saves_through_the_store_and_rejects_bad_arguments_before_running) {
  char pattern[] = "/tmp/corvane-verified-command-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data = std::filesystem::path(pattern) / "data";
  // The store binds to the data directory at its first use, which is below.
  ::setenv("CORVANE_SUPPORT_DIR", data.c_str(), 1);
  runtime::Options options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  auto runtime = std::make_shared<runtime::Runtime>(options);
  const auto state = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, registry::registry_without_listeners(), playback::playback_without_parts(),
      transport::transport_without_parts());

  const auto call = [&](const nlohmann::json& args) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, nlohmann::json>> answer;
    CommandContext context;
    context.runtime = runtime;
    context.state = state;
    EXPECT_TRUE(invoke_handler({"save_device_verified_format", args,
                                AnswerChannel([&](bool resolved, std::string value) {
                                  std::lock_guard lock(mutex);
                                  answer.emplace(resolved, nlohmann::json::parse(value));
                                  done.notify_all();
                                }),
                                context}));
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer.value_or(std::pair{false, nlohmann::json("no answer")});
  };

  const auto rejected = call({{"deviceKey", "name:dac"}, {"sampleRate", -1}, {"bitDepth", 24}, {"formatType", "dop"}});
  EXPECT_FALSE(rejected.first);
  EXPECT_TRUE(rejected.second.get<std::string>().starts_with(
      "invalid args `sampleRate` for command `save_device_verified_format`: "))
      << rejected.second;
  EXPECT_FALSE(std::filesystem::exists(data / verified_device_formats::kFileName));

  const auto saved = call({{"deviceKey", "name:dac"}, {"sampleRate", 352800}, {"bitDepth", 24},
                           {"formatType", "dop"}, {"layout", nullptr}, {"dsdRate", "DSD128"}});
  EXPECT_TRUE(saved.first) << saved.second;
  EXPECT_EQ(saved.second, nullptr);
  EXPECT_TRUE(verified_device_formats::verified_dop_supported(verified_device_formats::verified_formats_of(*state), "",
                                                              "DAC", "DSD128"));
  const auto stored = verified_device_formats::load_store(data);
  ASSERT_TRUE(stored.contains("name:dac"));
  EXPECT_EQ(stored.at("name:dac").sample_rate, 352800u);
  EXPECT_FALSE(stored.at("name:dac").layout);

  runtime->shutdown(std::chrono::milliseconds(200));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace corvane::app
