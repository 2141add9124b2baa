#include "local_library/sources/source_wake.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/local_library_test_support.hpp"

namespace corvane::source_health::source_wake {
namespace {

using local_library_test::DataDirTest;
using local_library_test::make_source;

TEST(SourceWakeMac, parsing_table) {
  EXPECT_EQ(*parse_mac_bytes("00:11:32:AA:bb:0c"), (MacBytes{0x00, 0x11, 0x32, 0xaa, 0xbb, 0x0c}));
  EXPECT_EQ(*parse_mac_bytes("0:11:32:a:b:c"), (MacBytes{0x00, 0x11, 0x32, 0x0a, 0x0b, 0x0c}));
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"00-11-32-aa-bb-0c", "invalid MAC: 00-11-32-aa-bb-0c"},
                        Case{"00:11:32:aa:bb", "invalid MAC: 00:11:32:aa:bb"},
                        Case{"zz:11:32:aa:bb:0c", "invalid MAC byte: invalid digit found in string"},
                        Case{"00:11:32:aa:bb:", "invalid MAC byte: cannot parse integer from empty string"},
                        Case{"100:11:32:aa:bb:0c", "invalid MAC byte: number too large to fit in target type"}}) {
    auto parsed = parse_mac_bytes(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error);
  }
  const auto packet = magic_packet({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(packet.size(), 102u);
  EXPECT_EQ(packet[5], 0xff);
  EXPECT_EQ(packet[6], 1);
  EXPECT_EQ(packet[101], 6);
}

TEST(SourceWakeMac, tokens_and_neighbour_table) {
  EXPECT_FALSE(mac_token_from_text("? (10.0.0.2) at 0:11:32:a8:b9:c1 on en0"));
  EXPECT_EQ(mac_token_from_text("at 00:11:32:a8:b9:c1 on"), "00:11:32:a8:b9:c1");
  EXPECT_EQ(mac_token_from_text("00-11-32-A8-B9-C1"), "00:11:32:a8:b9:c1");
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.9.0.2         0x1         0x2         02:aa:bb:cc:dd:ee     *        veth0\n"
      "10.9.0.3         0x1         0x0         00:00:00:00:00:00     *        veth0\n";
  EXPECT_EQ(mac_from_neighbour_table(table, "10.9.0.2"), "02:aa:bb:cc:dd:ee");
  EXPECT_FALSE(mac_from_neighbour_table(table, "10.9.0.3"));
  EXPECT_FALSE(mac_from_neighbour_table(table, "10.9.0.20"));
}

TEST(SourceWakeGate, one_owner_waiters_released_and_claim_released_on_unwind) {
  ShareWakeGates gates;
  const auto gate = nas_wake_gate_for(gates, "gate-test/share");
  EXPECT_EQ(gate, nas_wake_gate_for(gates, "gate-test/share"));
  auto first = NasWakeGate::try_claim(gate);
  ASSERT_TRUE(first);
  EXPECT_FALSE(NasWakeGate::try_claim(gate));
  auto waiter = std::async(std::launch::async, [&] { return gate->wait_idle(std::chrono::seconds(5)); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(waiter.get());
  try {
    auto claim = NasWakeGate::try_claim(gate);
    ASSERT_TRUE(claim);
    throw std::runtime_error("cancelled");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate->in_flight());
}

// Mounts by making the share's folder readable again, as a NAS that wakes would.
class FolderRemounter final : public ShareRemounter {
 public:
  explicit FolderRemounter(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string mount_point(const ShareAddress&) const override { return folder_.string(); }
  Result<bool> mount(const ShareAddress&, std::string_view method, std::chrono::milliseconds) override {
    calls.fetch_add(1);
    if (before_mount) before_mount();
    methods.push_back(std::string(method));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (method == "keychain" && fail_keychain) return false;
    if (!succeed) return false;
    std::filesystem::create_directories(folder_);
    return true;
  }
  std::filesystem::path folder_;
  std::atomic<int> calls{0};
  std::vector<std::string> methods;
  bool fail_keychain = false;
  bool succeed = true;
  std::function<void()> before_mount;
};

WakeOptions quick(std::shared_ptr<ShareRemounter> remounter) {
  WakeOptions options;
  options.remounter = std::move(remounter);
  options.settle_after_packet = std::chrono::milliseconds(1);
  options.remount_budget = std::chrono::milliseconds(200);
  options.pause_between_attempts = std::chrono::milliseconds(20);
  options.verify_pause = std::chrono::milliseconds(1);
  options.verify_checks = 3;
  return options;
}

class SourceWakeTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The wake progress goes to this test's sink.
    library_.emplace(std::make_shared<local_core_adapter::LocalCoreHandle>(local_library::LibraryAreas::Parts{.wake_progress = sink_}));
    share_ = root_ / "share";
    remounter_ = std::make_shared<FolderRemounter>(share_);
  }
  void TearDown() override {
    library_.reset();
    DataDirTest::TearDown();
  }
  std::shared_ptr<events::RecordingEventSink> sink_ = std::make_shared<events::RecordingEventSink>();
  std::optional<local_library::LibraryRuntime> library_;
  std::filesystem::path share_;
  std::shared_ptr<FolderRemounter> remounter_;
  // Each wake mounts through this test's own folder.
  WakeOptions quick() const { return source_wake::quick(remounter_); }
};

TEST_F(SourceWakeTest, remount_tries_guest_after_keychain_and_reports_progress_both_ways) {
  remounter_->fail_keychain = true;
  ASSERT_TRUE(attempt_wake_remount_with_retry(*library_->core, "nas1", "Music", quick()));
  EXPECT_EQ(remounter_->methods, (std::vector<std::string>{"keychain", "guest"}));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "corvane://nas-wake-progress");
  EXPECT_EQ(events[0].payload_json, R"({"active":true,"message":"Waking your music drive…","server":"nas1","share":"Music"})");
  EXPECT_EQ(events[1].payload_json, R"({"active":false,"message":"","server":"nas1","share":"Music"})");
}

TEST_F(SourceWakeTest, a_share_that_never_returns_fails_after_the_budget_and_bad_names_never_run) {
  remounter_->succeed = false;
  auto failed = attempt_wake_remount_with_retry(*library_->core, "nas1", "Music", quick());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Could not remount nas1:Music after ")) << failed.error().message;
  EXPECT_GT(remounter_->calls.load(), 2);
  EXPECT_EQ(sink_->events().back().payload_json.find("\"active\":false") != std::string::npos, true);
  const int before = remounter_->calls.load();
  EXPECT_FALSE(attempt_wake_remount_with_retry(*library_->core, "-oX", "Music", quick()));
  EXPECT_FALSE(wake_share_under_gate(*library_->core, "nas1", "../etc", quick()));
  EXPECT_EQ(remounter_->calls.load(), before);
}

TEST_F(SourceWakeTest, stored_mac_lookup_takes_the_first_matching_source) {
  sources::LibrarySource first = make_source("a", "/x", "A");
  first.smb_server = "nas1";
  first.smb_share = "Music";
  sources::LibrarySource second = first;
  second.id = "b";
  second.smb_mac = "00:11:22:33:44:55";
  ASSERT_TRUE(sources::write_sources_json_inner({first, second}, sources::SourcesWriteIntent::Normal));
  EXPECT_FALSE(smb_mac_for_server_share("nas1", "Music"));
  ASSERT_TRUE(persist_smb_mac("a", "02:00:00:00:00:01"));
  EXPECT_EQ(smb_mac_for_server_share("nas1", "Music"), "02:00:00:00:00:01");
  EXPECT_FALSE(smb_mac_for_server_share("nas1", "music"));
}

TEST_F(SourceWakeTest, a_second_wake_of_the_same_share_waits_for_the_first_instead_of_mounting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  remounter_->before_mount = [released] { released.wait(); };
  auto first = std::async(std::launch::async, [this] { return wake_share_under_gate(*library_->core, "nas1", "Music", quick()).ok(); });
  while (remounter_->calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = std::async(std::launch::async, [this] { return wake_share_under_gate(*library_->core, "nas1", "Music", quick()).ok(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(remounter_->calls.load(), 1);
}

}  // namespace
}  // namespace corvane::source_health::source_wake
