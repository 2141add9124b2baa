#include "boot/bundle_identity.hpp"

#include <gtest/gtest.h>

namespace corvane::bundle_identity {
namespace {

TEST(BundleIdentity, only_a_real_commit_id_proves_the_scripts_ran_and_blanks_show_as_unknown) {
  struct Case {
    BundleIdentityReport report;
    bool proves;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"corvane-app://localhost/app", "0a1b2c", std::string("tree")}, true,
       "[WebView] loaded url=corvane-app://localhost/app web_bundle_sha=0a1b2c web_bundle_hash=tree"},
      {{"corvane-app://localhost/app", "UNKNOWN", std::nullopt}, false,
       "[WebView] loaded url=corvane-app://localhost/app web_bundle_sha=UNKNOWN web_bundle_hash=unknown"},
      {{"", "", std::string("")}, false, "[WebView] loaded url= web_bundle_sha=unknown web_bundle_hash=unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proves_scripts_ran(c.report.sha), c.proves) << c.report.sha;
    EXPECT_EQ(loaded_message(c.report), c.message);
  }
}

}  // namespace
}  // namespace corvane::bundle_identity
