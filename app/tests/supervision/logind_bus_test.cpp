// The logind inhibitor and the wake observer against fake-desktop-bus on a private message bus
// that stands in for the system bus.
#include <stdlib.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_bus.hpp"
#include "supervision/logind.hpp"
#include "supervision/power.hpp"
#include "supervision/system_wake.hpp"

namespace corvane::logind {
namespace {

using namespace std::chrono_literals;

class PrivateSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.emplace();
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon gave no address";
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_address_ = previous;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  void TearDown() override {
    logind_.reset();
    bus_.reset();
    if (previous_address_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  testing::FakeDesktopBus& start_logind(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--role", "logind"});
    logind_.emplace(FAKE_DESKTOP_BUS_BINARY, bus_->address(), std::move(flags));
    EXPECT_TRUE(logind_->ready());
    return *logind_;
  }

  std::vector<nlohmann::json> events(std::string_view kind) const { return logind_->events(kind); }
  bool wait_for_events(std::string_view kind, std::size_t count) const {
    return logind_->wait_for_events(kind, count, 5s);
  }

  std::optional<testing::PrivateBus> bus_;
  std::optional<testing::FakeDesktopBus> logind_;
  std::optional<std::string> previous_address_;
};

struct PowerOnBus {
  time::VirtualClock clock;
  IdleInhibitor inhibitor;
  std::vector<std::string> warnings;
  power::PowerAssertion power{power::AssertionDependencies{
      .clock = &clock,
      .platform = &inhibitor,
      .exclusive_is_playing = [] { return false; },
      .timings = power::PowerTimings{},
      .write_log = [this](logging::Level level, std::string_view line) {
        if (level == logging::Level::Warn) warnings.emplace_back(line);
      },
  }};
};

TEST_F(PrivateSystemBus, hold_takes_one_idle_inhibitor_whose_descriptor_closes_on_release) {
  start_logind();
  PowerOnBus bus;
  bus.power.hold_web_playback();
  bus.power.sync_assertion();
  bus.power.sync_assertion();
  ASSERT_TRUE(bus.power.assertion_held());
  const auto inhibits = events("inhibit");
  ASSERT_EQ(inhibits.size(), 1u);
  EXPECT_EQ(inhibits[0]["what"], "idle");
  EXPECT_EQ(inhibits[0]["who"], "Corvane");
  EXPECT_EQ(inhibits[0]["why"], "Corvane \u2014 audio playback");
  EXPECT_EQ(inhibits[0]["mode"], "block");
  EXPECT_TRUE(events("inhibitor_closed").empty());

  bus.power.release_web_playback();
  bus.power.sync_assertion();
  EXPECT_FALSE(bus.power.assertion_held());
  EXPECT_TRUE(wait_for_events("inhibitor_closed", 1)) << "the inhibitor's descriptor stayed open";
}

TEST_F(PrivateSystemBus, a_child_process_started_while_held_does_not_keep_the_inhibitor_open) {
  start_logind();
  IdleInhibitor inhibitor;
  ASSERT_TRUE(inhibitor.acquire());
  testing::ChildProcess child({"/bin/sleep", "5"});
  ASSERT_TRUE(child.started());
  inhibitor.release();
  // A leaked copy would hold the pipe open until the child ends, 5 seconds from now.
  EXPECT_TRUE(logind_->wait_for_events("inhibitor_closed", 1, 2s));
}

TEST_F(PrivateSystemBus, without_logind_the_assertion_stays_released_with_one_warning) {
  PowerOnBus bus;
  bus.power.set_radio_session_waiting(true);
  for (int second = 0; second < 65; ++second) {
    bus.power.sync_assertion();
    bus.clock.advance(1s);
  }
  EXPECT_FALSE(bus.power.assertion_held());
  EXPECT_EQ(bus.warnings.size(), 1u);
}

TEST_F(PrivateSystemBus, a_refused_inhibit_is_asked_again_only_after_30_seconds) {
  start_logind({"--refuse-inhibit"});
  PowerOnBus bus;
  bus.power.set_radio_session_waiting(true);
  for (int second = 0; second < 30; ++second) {
    bus.power.sync_assertion();
    bus.clock.advance(1s);
  }
  EXPECT_FALSE(bus.power.assertion_held());
  EXPECT_EQ(events("inhibit").size(), 1u);
  bus.power.sync_assertion();
  EXPECT_EQ(events("inhibit").size(), 2u);
  EXPECT_EQ(bus.warnings.size(), 1u);
}

TEST_F(PrivateSystemBus, only_the_end_of_a_sleep_counts_as_a_wake) {
  start_logind();
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int wakes = 0;
  {
    auto watch = system_wake::observe_wake([&wakes] { ++wakes; });
    ASSERT_TRUE(watch) << watch.error().message;
    // The subscription's match rule reaches the bus before the first signal.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(context, FALSE);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(logind_->command("logind prepare_for_sleep true"));
    ASSERT_TRUE(logind_->command("logind prepare_for_sleep false"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (wakes == 0 && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 20; ++i) g_main_context_iteration(context, FALSE);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace corvane::logind
