#include "ipc/relay_evidence.hpp"

#include <unistd.h>

#include "support/log_test_support.hpp"
#include "logging/logging.hpp"

namespace corvane::relay_evidence {
namespace {

using log_test::read_text;
using log_test::ScopedEnv;

class RelayEvidenceTest : public log_test::TempDirTest {
 protected:
  void TearDown() override {
    set_force_postmessage_ipc(false);
    TempDirTest::TearDown();
  }
};

TEST_F(RelayEvidenceTest, writes_only_in_forced_postmessage_mode_to_a_private_per_process_file) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  init_at_process_start();
  const auto expected =
      root_ / "corvane" / ("corvane-relay-evidence-" + std::to_string(::getpid()) + ".log");
  ASSERT_EQ(evidence_path(), expected);
  EXPECT_EQ(log_test::mode_of(expected.parent_path()), 0700u);

  write_line("while off");
  EXPECT_FALSE(std::filesystem::exists(expected));

  set_force_postmessage_ipc(true);
  write_line("holder: main");
  write_line("waiter: relay");
  EXPECT_EQ(read_text(expected), std::string(logging::process_tag()) + " holder: main\n" +
                                     std::string(logging::process_tag()) + " waiter: relay\n");
  EXPECT_EQ(log_test::mode_of(expected), 0600u);
}

TEST_F(RelayEvidenceTest, never_writes_through_a_symbolic_link) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  init_at_process_start();
  const auto victim = root_ / "victim";
  log_test::write_text(victim, "untouched\n");
  std::filesystem::create_symlink(victim, *evidence_path());
  set_force_postmessage_ipc(true);
  write_line("planted");
  EXPECT_EQ(read_text(victim), "untouched\n");
}

}  // namespace
}  // namespace corvane::relay_evidence
