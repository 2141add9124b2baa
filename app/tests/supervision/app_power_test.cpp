// The power holder each app keeps in its managed state.
#include "supervision/app_power.hpp"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

namespace corvane::power {
namespace {

class AppPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-app-power-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  Result<platform::shell::App> build_app() const {
    return platform::shell::Builder("com.quentra.corvane.test").data_dir(data_).build();
  }

  std::filesystem::path data_;
};

TEST_F(AppPowerTest, each_app_has_one_holder_of_its_own) {
  auto first = build_app();
  ASSERT_TRUE(first) << first.error().message;
  auto second = build_app();
  ASSERT_TRUE(second) << second.error().message;

  const auto held = app_power(first->handle());
  EXPECT_EQ(app_power(first->handle()), held);
  ASSERT_NE(app_power(second->handle()), held);

  EXPECT_TRUE(held->assertion().set_radio_session_waiting(true));
  EXPECT_TRUE(app_power(first->handle())->assertion().radio_session_waiting());
  EXPECT_FALSE(app_power(second->handle())->assertion().radio_session_waiting());
}

// A started holder keeps its app only weakly: when the app goes, so does the holder, and its
// evaluator is joined with it.
TEST_F(AppPowerTest, a_started_holder_goes_with_its_app) {
  std::weak_ptr<AppPower> holder;
  {
    auto app = build_app();
    ASSERT_TRUE(app) << app.error().message;
    const auto power = app_power(app->handle());
    power->start(app->handle());
    power->start(app->handle());
    holder = power;
  }
  EXPECT_TRUE(holder.expired());
}

}  // namespace
}  // namespace corvane::power
