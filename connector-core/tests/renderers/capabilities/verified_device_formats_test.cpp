#include "renderers/capabilities/verified_device_formats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/log_test_support.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::verified_device_formats {
namespace {

using log_test::read_text;
using log_test::write_text;

VerifiedDeviceFormat format(std::string key, std::string type, std::optional<std::string> dsd_rate = std::nullopt,
                            std::optional<std::string> layout = std::nullopt) {
  return {std::move(key), 176400, 24, std::move(type), std::move(layout), std::move(dsd_rate)};
}

std::vector<std::filesystem::path> aside_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(std::string(kFileName) + ".unreadable-")) found.push_back(entry);
  }
  return found;
}

class VerifiedFormatsTest : public log_test::TempDirTest {
 protected:
  std::filesystem::path file() const { return root_ / kFileName; }
};

TEST(VerifiedDeviceFormats, hardware_key_prefers_the_trimmed_endpoint_and_lowers_only_names) {
  struct Case {
    std::string endpoint, name, key;
  };
  const Case cases[] = {
      {"  USB-AB:12 ", "Whatever", "endpoint:USB-AB:12"},
      {"", "  Chord Mojo\t", "name:chord mojo"},
      {" \u00a0", "ÉCOLE Dac", "name:École dac"},
  };
  // Only ASCII letters are lower-cased: "É" stays.
  for (const auto& test : cases) EXPECT_EQ(device_hardware_key(test.endpoint, test.name), test.key) << test.name;
}

TEST_F(VerifiedFormatsTest, device_lookup_prefers_the_endpoint_entry_and_falls_back_to_the_name_entry) {
  VerifiedFormatStore store(root_);
  ASSERT_TRUE(store.save(format("name:topping e50", "dop", "DSD128")));
  EXPECT_EQ(lookup_for_device(store, "uid-1", " Topping E50 ")->device_key, "name:topping e50");
  ASSERT_TRUE(store.save(format("endpoint:uid-1", "dop", "DSD64")));
  EXPECT_EQ(lookup_for_device(store, "uid-1", "Topping E50")->device_key, "endpoint:uid-1");
  EXPECT_FALSE(lookup_for_device(store, "uid-2", "Other"));
}

TEST_F(VerifiedFormatsTest, dop_needs_the_exact_type_and_rate_label) {
  VerifiedFormatStore store(root_);
  ASSERT_TRUE(store.save(format("name:case", "DoP", "DSD128")));
  ASSERT_TRUE(store.save(format("name:norate", "dop")));
  ASSERT_TRUE(store.save(format("name:dac", "dop", "DSD128")));
  EXPECT_FALSE(verified_dop_supported(store, "", "Case", "DSD128"));
  EXPECT_FALSE(verified_dop_supported(store, "", "NoRate", "DSD64"));
  EXPECT_FALSE(verified_dop_supported(store, "", "DAC", "DSD64"));
  EXPECT_TRUE(verified_dop_supported(store, "", "DAC", "DSD128"));
  EXPECT_FALSE(verified_dop_supported(store, "", "DAC", "dsd128"));
}

TEST_F(VerifiedFormatsTest, saves_replace_by_key_and_the_file_reads_back_as_saved) {
  {
    VerifiedFormatStore store(root_);
    ASSERT_TRUE(store.save(format("endpoint:a", "dop", "DSD64", "stereo")));
    ASSERT_TRUE(store.save(format("endpoint:a", "dsd_native")));
    ASSERT_TRUE(store.save(format("name:b", "pcm")));
  }
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"devices\": {\n"
            "    \"endpoint:a\": {\n"
            "      \"device_key\": \"endpoint:a\",\n"
            "      \"sample_rate\": 176400,\n"
            "      \"bit_depth\": 24,\n"
            "      \"format_type\": \"dsd_native\"\n"
            "    },\n"
            "    \"name:b\": {\n"
            "      \"device_key\": \"name:b\",\n"
            "      \"sample_rate\": 176400,\n"
            "      \"bit_depth\": 24,\n"
            "      \"format_type\": \"pcm\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(log_test::mode_of(file()), 0600u);
  const auto loaded = load_store(root_);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("endpoint:a"), format("endpoint:a", "dsd_native"));
  EXPECT_TRUE(aside_files(root_).empty());
}

TEST_F(VerifiedFormatsTest, reading_accepts_any_key_order_unknown_keys_and_null_optionals) {
  write_text(file(), R"({"extra": 1, "devices": {"k": {"format_type": "dop", "layout": null, "bit_depth": 24,
              "sample_rate": 352800, "device_key": "stored-key", "dsd_rate": "DSD128", "note": "x"}}})");
  const auto loaded = load_store(root_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("k"), (VerifiedDeviceFormat{"stored-key", 352800, 24, "dop", std::nullopt, "DSD128"}));
  write_text(file(), R"({"devices": {}})");
  EXPECT_TRUE(load_store(root_).empty());
  EXPECT_TRUE(aside_files(root_).empty());
}

TEST_F(VerifiedFormatsTest, one_bad_entry_keeps_the_others_and_the_original_is_kept_aside) {
  const std::string original = R"({"devices": {
      "good": {"device_key": "good", "sample_rate": 1, "bit_depth": 2, "format_type": "dop", "dsd_rate": "DSD64"},
      "no-bits": {"device_key": "no-bits", "sample_rate": 1, "format_type": "dop"},
      "negative": {"device_key": "negative", "sample_rate": -1, "bit_depth": 2, "format_type": "dop"},
      "bad-layout": {"device_key": "bad-layout", "sample_rate": 1, "bit_depth": 2, "format_type": "x", "layout": 3}}})";
  write_text(file(), original);
  VerifiedFormatStore store(root_);
  EXPECT_TRUE(store.lookup("good"));
  EXPECT_FALSE(store.lookup("no-bits"));
  const auto aside = aside_files(root_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), original);
  // The next save keeps the good entry.
  ASSERT_TRUE(store.save(format("new", "dop")));
  const auto reloaded = load_store(root_);
  EXPECT_EQ(reloaded.size(), 2u);
  EXPECT_TRUE(reloaded.contains("good"));
}

TEST_F(VerifiedFormatsTest, unreadable_file_is_moved_aside_before_a_save_rewrites_it) {
  for (const std::string& text : {std::string("{not json"), std::string(R"({"devices": [1]})"),
                                 std::string(R"({"devices": {}, "devices": {}})")}) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write_text(file(), text);
    VerifiedFormatStore store(root_);
    EXPECT_FALSE(store.lookup("anything")) << text;
    const auto aside = aside_files(root_);
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_text(aside[0]), text);
    EXPECT_FALSE(std::filesystem::exists(file()));
    ASSERT_TRUE(store.save(format("k", "dop")));
    EXPECT_EQ(load_store(root_).size(), 1u);
  }
}

TEST_F(VerifiedFormatsTest, failed_save_still_shows_the_entry_for_this_run) {
  write_text(root_ / "blocker", "a file where the data folder should be");
  VerifiedFormatStore store(root_ / "blocker" / "data");
  const auto saved = store.save(format("endpoint:x", "dop", "DSD64"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("mkdir verified formats: ")) << saved.error().message;
  EXPECT_TRUE(store.lookup("endpoint:x"));

  // A data folder that exists but cannot be written to.
  std::filesystem::create_directories(root_ / "locked");
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  testing::run_without_file_privileges([&] {
    VerifiedFormatStore locked(root_ / "locked");
    const auto written = locked.save(format("endpoint:y", "dop"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with("write verified formats: ")) << written.error().message;
    EXPECT_TRUE(locked.lookup("endpoint:y"));
  });
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace corvane::verified_device_formats
