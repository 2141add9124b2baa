#include "ipc/relay_evidence.hpp"

#include <unistd.h>

#include <thread>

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
    init_at_process_start();
    TempDirTest::TearDown();
  }

  std::filesystem::path expected_path() const {
    return root_ / "corvane" / ("corvane-relay-evidence-" + std::to_string(::getpid()) + ".log");
  }

  std::string framed(std::string_view text) const {
    return std::string(logging::process_tag()) + " " + std::string(text) + "\n";
  }
};

TEST_F(RelayEvidenceTest, on_at_start_opens_a_private_per_process_file_and_appends_records) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  set_force_postmessage_ipc(true);
  init_at_process_start();
  ASSERT_EQ(evidence_path(), expected_path());
  EXPECT_EQ(read_text(expected_path()), framed("[relay-evidence] opened"));
  EXPECT_EQ(log_test::mode_of(expected_path().parent_path()), 0700u);
  EXPECT_EQ(log_test::mode_of(expected_path()), 0600u);

  write_line("holder: main");
  write_line("waiter: relay");
  EXPECT_EQ(read_text(expected_path()),
            framed("[relay-evidence] opened") + framed("holder: main") + framed("waiter: relay"));

  // The mode is asked anew at every record: one made while it is off is dropped.
  set_force_postmessage_ipc(false);
  write_line("while off");
  set_force_postmessage_ipc(true);
  write_line("on again");
  EXPECT_EQ(read_text(expected_path()), framed("[relay-evidence] opened") + framed("holder: main") +
                                            framed("waiter: relay") + framed("on again"));
}

TEST_F(RelayEvidenceTest, off_at_start_stays_off_for_good_even_when_the_mode_turns_on_later) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  set_force_postmessage_ipc(true);
  init_at_process_start();
  set_force_postmessage_ipc(false);
  std::filesystem::remove(expected_path());

  init_at_process_start();
  EXPECT_FALSE(evidence_path().has_value());
  set_force_postmessage_ipc(true);
  write_line("after the start");
  EXPECT_FALSE(std::filesystem::exists(expected_path()));
}

TEST_F(RelayEvidenceTest, an_earlier_file_of_the_same_name_is_appended_to) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  std::filesystem::create_directories(expected_path().parent_path());
  log_test::write_text(expected_path(), "earlier process\n");
  set_force_postmessage_ipc(true);
  init_at_process_start();
  EXPECT_EQ(read_text(expected_path()), "earlier process\n" + framed("[relay-evidence] opened"));
}

TEST_F(RelayEvidenceTest, writers_on_two_threads_never_mix_their_lines) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  set_force_postmessage_ipc(true);
  init_at_process_start();
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  {
    std::jthread first([&] { for (int i = 0; i < 200; ++i) write_line(a); });
    std::jthread second([&] { for (int i = 0; i < 200; ++i) write_line(b); });
  }
  const auto lines = log_test::read_lines(expected_path());
  ASSERT_EQ(lines.size(), 401u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] + "\n" == framed(a) || lines[i] + "\n" == framed(b)) << "line " << i;
  }
}

TEST_F(RelayEvidenceTest, never_writes_through_a_symbolic_link) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
  const auto victim = root_ / "victim";
  log_test::write_text(victim, "untouched\n");
  std::filesystem::create_directories(expected_path().parent_path());
  std::filesystem::create_symlink(victim, expected_path());
  set_force_postmessage_ipc(true);
  init_at_process_start();
  write_line("planted");
  EXPECT_EQ(read_text(victim), "untouched\n");
}

}  // namespace
}  // namespace corvane::relay_evidence
