#include "state/device_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane::state {
namespace {

namespace stdfs = std::filesystem;

class DeviceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "corvane-device-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    directory_ = home_ / ".corvane";
  }
  void TearDown() override { stdfs::remove_all(home_); }

  std::string read(const char* name) const {
    std::ifstream in(directory_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const char* name, const std::string& text) const {
    stdfs::create_directories(directory_);
    std::ofstream(directory_ / name, std::ios::binary) << text;
  }
  unsigned mode_of(const stdfs::path& path) const {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  stdfs::path home_;
  stdfs::path directory_;
};

TEST_F(DeviceFilesTest, missing_folder_loads_empty_and_first_save_creates_it_private) {
  EXPECT_TRUE(load_pinned_ips(directory_).empty());
  EXPECT_TRUE(load_custom_names(directory_).empty());
  EXPECT_TRUE(load_sync_profiles(directory_).profiles.empty());
  EXPECT_TRUE(load_device_settings(directory_).empty());
  EXPECT_FALSE(stdfs::exists(directory_));

  ASSERT_TRUE(
      save_device_settings(directory_, DeviceSettingsMap{{"r1", DeviceSettings{100, false, {}, {}}}}).ok());
  EXPECT_EQ(mode_of(directory_), 0700u);
  EXPECT_EQ(mode_of(directory_ / kDeviceSettingsFileName), 0600u);
  EXPECT_EQ(
      read(kDeviceSettingsFileName),
      "{\n  \"r1\": {\n    \"resync_delay_ms\": 100,\n    \"gapless_enabled\": false\n  }\n}");
  EXPECT_EQ(load_device_settings(directory_).at("r1").resync_delay_ms, 100u);
}

TEST_F(DeviceFilesTest, every_file_round_trips) {
  const std::vector<std::string> ips = {"10.0.0.7", "192.168.1.20"};
  const CustomNames names = {{"uuid:a", "Kitchen"}, {"raat-x", "Den \xE2\x9C\x93"}};
  DeviceSyncProfiles profiles;
  profiles.profiles["k"] =
      DeviceSyncProfile{"Kitchen", 120, 3, "2024-05-01T09:03:07Z", "", {}, {}, {}};
  const DeviceSettingsMap settings = {{"uuid:a", DeviceSettings{250, true, "direct", "dop_wav"}}};

  ASSERT_TRUE(save_pinned_ips(directory_, ips).ok());
  ASSERT_TRUE(save_custom_names(directory_, names).ok());
  ASSERT_TRUE(save_sync_profiles(directory_, profiles).ok());
  ASSERT_TRUE(save_device_settings(directory_, settings).ok());

  EXPECT_EQ(load_pinned_ips(directory_), ips);
  EXPECT_EQ(load_custom_names(directory_), names);
  EXPECT_EQ(load_sync_profiles(directory_), profiles);
  EXPECT_EQ(load_device_settings(directory_), settings);
  EXPECT_EQ(read(kPinnedIpsFileName), "[\n  \"10.0.0.7\",\n  \"192.168.1.20\"\n]");
}

TEST_F(DeviceFilesTest, damaged_files_load_empty_and_are_replaced_whole_by_the_next_save) {
  const struct {
    const char* file;
    const char* text;
  } damaged[] = {
      {kPinnedIpsFileName, "[\"10.0.0.1\","},     // cut off mid-write
      {kPinnedIpsFileName, "[\"10.0.0.1\", 5]"},  // wrong element type
      {kCustomNamesFileName, "not json"},
      {kCustomNamesFileName, "{\"a\":\"x\",\"a\":\"y\"}"},  // duplicate key
      {kSyncProfilesFileName,
       "{\"profiles\":{\"k\":{\"display_name\":\"A\",\"measurement_count\":1}}}"},
      {kSyncProfilesFileName, "{}"},
      {kDeviceSettingsFileName, ""},
      {kDeviceSettingsFileName, "{\"r\":{\"gapless_enabled\":\"no\"}}"},
      {kDeviceSettingsFileName, "{\"r\":{\"resync_delay_ms\":\"\xff\"}}"},
  };
  const auto loads_empty = [this](const std::string& file) {
    if (file == kPinnedIpsFileName) return load_pinned_ips(directory_).empty();
    if (file == kCustomNamesFileName) return load_custom_names(directory_).empty();
    if (file == kSyncProfilesFileName) return load_sync_profiles(directory_).profiles.empty();
    return load_device_settings(directory_).empty();
  };
  for (const auto& d : damaged) {
    write(d.file, d.text);
    EXPECT_TRUE(loads_empty(d.file)) << d.file << ": " << d.text;
    stdfs::remove(directory_ / d.file);
  }

  write(kCustomNamesFileName, "{ broken");
  ASSERT_TRUE(save_custom_names(directory_, CustomNames{{"id", "Name"}}).ok());
  EXPECT_EQ(read(kCustomNamesFileName), "{\n  \"id\": \"Name\"\n}");
}

TEST_F(DeviceFilesTest, sync_profiles_file_keeps_its_one_key_when_empty) {
  ASSERT_TRUE(save_sync_profiles(directory_, DeviceSyncProfiles{}).ok());
  EXPECT_EQ(read(kSyncProfilesFileName), "{\n  \"profiles\": {}\n}");
}

TEST_F(DeviceFilesTest, sync_profiles_drop_legacy_fields_on_save) {
  write(
      kSyncProfilesFileName,
      R"({"profiles":{"k":{"display_name":"K","offset_ms":5,"measurement_count":1,"udn":"u","friendly_name":"f"}}})");
  DeviceSyncProfiles loaded = load_sync_profiles(directory_);
  ASSERT_EQ(loaded.profiles.at("k").udn, "u");
  ASSERT_TRUE(save_sync_profiles(directory_, loaded).ok());
  const std::string text = read(kSyncProfilesFileName);
  EXPECT_EQ(text.find("udn"), std::string::npos);
  EXPECT_EQ(text.find("friendly_name"), std::string::npos);
}

TEST_F(DeviceFilesTest, failed_rename_of_sync_profiles_is_reported_with_its_prefix) {
  // A folder where the file should be makes the final rename fail.
  stdfs::create_directories(directory_ / kSyncProfilesFileName / "inner");
  const Status saved = save_sync_profiles(directory_, DeviceSyncProfiles{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message.rfind("rename: ", 0), 0u) << saved.error().message;
}

TEST_F(DeviceFilesTest, saves_leave_no_temporary_files_behind) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(save_pinned_ips(directory_, {"10.0.0." + std::to_string(i)}).ok());
    ASSERT_TRUE(save_sync_profiles(directory_, DeviceSyncProfiles{}).ok());
  }
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kSyncProfilesFileName, kPinnedIpsFileName}));
}

TEST_F(DeviceFilesTest, pin_ip_appends_new_addresses_once) {
  pin_ip(directory_, "10.0.0.1");
  pin_ip(directory_, "10.0.0.2");
  const std::string before = read(kPinnedIpsFileName);
  pin_ip(directory_, "10.0.0.1");
  EXPECT_EQ(read(kPinnedIpsFileName), before);
  EXPECT_EQ(load_pinned_ips(directory_), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(DeviceFilesTest, pin_ip_on_a_malformed_list_starts_a_fresh_one) {
  write(kPinnedIpsFileName, "{\"not\": \"a list\"}");
  pin_ip(directory_, "10.0.0.9");
  EXPECT_EQ(load_pinned_ips(directory_), (std::vector<std::string>{"10.0.0.9"}));
}

TEST_F(DeviceFilesTest, concurrent_pins_all_survive) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        pin_ip(directory_, "10.0." + std::to_string(t) + "." + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_pinned_ips(directory_).size(), 40u);
}

TEST_F(DeviceFilesTest, concurrent_saves_of_one_file_leave_one_whole_version) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        DeviceSettingsMap map;
        for (int k = 0; k <= t; ++k)
          map["r" + std::to_string(k)] = DeviceSettings{100, false, {}, {}};
        ASSERT_TRUE(save_device_settings(directory_, map).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const DeviceSettingsMap loaded = load_device_settings(directory_);
  ASSERT_FALSE(loaded.empty());
  for (std::size_t k = 0; k < loaded.size(); ++k) {
    EXPECT_EQ(loaded.count("r" + std::to_string(k)), 1u);
  }
}

TEST(DataDirectory, follows_home_or_falls_back_to_the_working_folder) {
  EXPECT_EQ(data_directory_for_home(std::string("/home/u")), stdfs::path("/home/u/.corvane"));
  EXPECT_EQ(data_directory_for_home(std::nullopt), stdfs::path("./.corvane"));
  EXPECT_EQ(data_directory_for_home(std::string("/home/\xff")), stdfs::path("./.corvane"));

  const char* home = std::getenv("HOME");
  EXPECT_EQ(data_directory(), data_directory_for_home(home ? std::optional<std::string>(home) : std::nullopt));
}

TEST(IsoTime, formats_utc_whole_seconds_and_clamps_before_1970) {
  using std::chrono::seconds;
  const struct {
    std::int64_t unix_seconds;
    const char* text;
  } cases[] = {
      {951'782'400, "2000-02-29T00:00:00Z"},
      {4'107'542'400, "2100-03-01T00:00:00Z"},
      {4'107'542'399, "2100-02-28T23:59:59Z"},
      {1'714'554'187, "2024-05-01T09:03:07Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-86'400, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_at(time::SystemTime{seconds(c.unix_seconds)}), c.text) << c.unix_seconds;
  }
  EXPECT_EQ(iso_at(time::SystemTime{std::chrono::milliseconds(1'714'554'187'999)}),
            "2024-05-01T09:03:07Z");
  EXPECT_EQ(iso_now().size(), 20u);
}

}  // namespace
}  // namespace corvane::state
