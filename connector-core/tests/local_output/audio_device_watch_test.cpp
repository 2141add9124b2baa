// The device watch against a folder the test owns in place of /dev/snd: one device per entry.

#include "local_output/audio_device_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/log_test_support.hpp"

namespace corvane::audio_device_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AudioDeviceWatchTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folder_ = root_ / "snd";
  }

  std::unique_ptr<AudioDeviceWatch> start_watch(fs::path folder, std::chrono::milliseconds fallback = 60s) {
    auto watch = std::make_unique<AudioDeviceWatch>([this] { return list_folder(); },
                                                    [this](const DeviceList& devices) { tell(devices); },
                                                    WatchOptions{std::move(folder), fallback});
    watch->start();
    EXPECT_TRUE(wait_for_lists(1)) << "the watch never read its first list";
    return watch;
  }

  // Waits until the list has been read `count` times in all.
  bool wait_for_lists(int count, std::chrono::milliseconds limit = 500ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lists_ >= count; });
  }
  int lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  // The device ids of the last change told, once `count` changes have been told.
  std::optional<std::vector<std::string>> wait_for_told(std::size_t count, std::chrono::milliseconds limit = 500ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return told_.size() >= count; })) return std::nullopt;
    return told_.back();
  }

  static void touch(const fs::path& path) { std::ofstream(path) << ""; }

  fs::path folder_;

 private:
  DeviceList list_folder() {
    DeviceList devices;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
      audio_devices::AudioDevice device;
      device.id = device.uid = entry.path().filename().string();
      devices.push_back(std::move(device));
    }
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::lock_guard lock(mutex_);
    ++lists_;
    changed_.notify_all();
    return devices;
  }
  void tell(const DeviceList& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    std::lock_guard lock(mutex_);
    told_.push_back(std::move(ids));
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards lists_ and told_
  std::condition_variable changed_;
  int lists_ = 0;
  std::vector<std::vector<std::string>> told_;
};

using Ids = std::vector<std::string>;

TEST_F(AudioDeviceWatchTest, a_quiet_folder_is_never_read_again_and_each_entry_change_is_read_at_once) {
  fs::create_directory(folder_);
  touch(folder_ / "controlC0");
  auto watch = start_watch(folder_);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lists(), 1) << "the list was read again while nothing changed";
  EXPECT_FALSE(watch->is_polling());

  struct Case {
    const char* change;
    std::function<void()> make;
    std::optional<Ids> told;  // nothing: the list is read but is the same
  };
  const Case cases[] = {
      {"a card's node appears", [&] { touch(folder_ / "pcmC0D0p"); }, Ids{"controlC0", "pcmC0D0p"}},
      {"its access changes",
       [&] { fs::permissions(folder_ / "pcmC0D0p", fs::perms::owner_read, fs::perm_options::replace); }, std::nullopt},
      {"it is renamed", [&] { fs::rename(folder_ / "pcmC0D0p", folder_ / "pcmC1D0p"); }, Ids{"controlC0", "pcmC1D0p"}},
      {"it goes", [&] { fs::remove(folder_ / "pcmC1D0p"); }, Ids{"controlC0"}},
  };
  std::size_t told = 0;
  for (const Case& c : cases) {
    const int before = lists();
    c.make();
    EXPECT_TRUE(wait_for_lists(before + 1)) << c.change;
    if (c.told) {
      EXPECT_EQ(wait_for_told(++told), c.told) << c.change;
    }
  }
  EXPECT_FALSE(wait_for_told(told + 1, 200ms)) << "a change was told for a list that stayed the same";
}

TEST_F(AudioDeviceWatchTest, a_missing_folder_is_waited_for_and_watched_again_each_time_it_comes_back) {
  auto watch = start_watch(folder_);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lists(), 1) << "the list was read again while the folder stayed missing";
  EXPECT_FALSE(watch->is_polling());
  for (int round = 1; round <= 2; ++round) {
    fs::create_directory(folder_);
    touch(folder_ / "pcmC0D0p");
    EXPECT_EQ(wait_for_told(2 * round - 1), Ids{"pcmC0D0p"}) << round;
    fs::remove_all(folder_);
    EXPECT_EQ(wait_for_told(2 * round), Ids{}) << round;
  }
}

TEST_F(AudioDeviceWatchTest, a_folder_that_cannot_be_watched_is_read_at_the_slow_interval_until_it_can) {
  const fs::path folder = root_ / "not-yet" / "snd";
  folder_ = folder;
  auto watch = start_watch(folder, 100ms);
  EXPECT_TRUE(wait_for_lists(4, 1s));
  EXPECT_TRUE(watch->is_polling());
  fs::create_directories(folder);
  for (int round = 0; round < 20 && watch->is_polling(); ++round) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watch->is_polling());
  touch(folder / "pcmC0D0p");
  EXPECT_EQ(wait_for_told(1), Ids{"pcmC0D0p"});
}

TEST_F(AudioDeviceWatchTest, stop_ends_the_waiting_thread_at_once) {
  fs::create_directory(folder_);
  auto watch = start_watch(folder_);
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  watch->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
}  // namespace corvane::audio_device_watch
