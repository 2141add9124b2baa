// The neighbour and hook slots the real corvane-connector leaves empty after its wiring, as its
// start-up log names them, against the list below of those that wait for an area not built yet.
// Whoever fills a slot removes it here; whoever leaves a new one empty adds it with its reason.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;


// Each slot the app leaves empty, with what it waits for. Edit here when you fill or leave one.
const std::map<std::string, std::string_view> kLeftEmpty = {
};

constexpr std::string_view kReportPrefix = "[Setup] empty neighbour slots: ";

// The slots named by the app's report line; nothing until the line is written.
std::optional<std::set<std::string>> reported_empty_slots(const std::string& log) {
  const auto start = log.find(kReportPrefix);
  if (start == std::string::npos) return std::nullopt;
  const auto end = log.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  const std::string list = log.substr(start + kReportPrefix.size(), end - start - kReportPrefix.size());
  std::set<std::string> names;
  if (list == "none") return names;
  for (std::size_t from = 0; from <= list.size();) {
    const auto comma = list.find(", ", from);
    names.insert(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  return names;
}

TEST(NeighbourSlotsInTheApp, every_slot_the_app_leaves_empty_is_listed_with_what_it_waits_for) {
  corvane::testing::NetnsSandbox sandbox("slots", {});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  sandbox.run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    run.start("<!doctype html><html><body>slots</body></html>");
    std::optional<std::set<std::string>> empty;
    wait_until(
        [&] {
          empty = reported_empty_slots(run.log());
          return empty.has_value() || !run.app().running();
        },
        60s);
    ASSERT_TRUE(empty) << "the app wrote no report of its empty slots; text log:\n" << run.log_tail();

    for (const std::string& slot : *empty) {
      EXPECT_TRUE(kLeftEmpty.contains(slot))
          << slot << " is left empty: fill it, or list it in kLeftEmpty with what it waits for";
    }
    for (const auto& [slot, reason] : kLeftEmpty) {
      EXPECT_TRUE(empty->contains(slot)) << slot << " is filled now: remove it from kLeftEmpty (" << reason << ")";
    }
  });
}

}  // namespace
