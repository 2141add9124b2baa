// The application's library start-up task: the quiet-open pass and the background freshness
// start when at least one source is registered, a single one included, and not without any.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/local_library_test_support.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"

namespace corvane::local_library::boot_library_machinery {
namespace {

class BootTaskTest : public local_library_test::DataDirTest {};

sources::LibrarySource source(std::string id, std::string path) {
  sources::LibrarySource s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.label = "Music";
  return s;
}

TEST_F(BootTaskTest, a_single_registered_source_starts_the_library_upkeep_and_none_starts_nothing) {
  struct Case {
    const char* name;
    std::vector<sources::LibrarySource> listed;
    std::vector<std::string> started;
  };
  const std::vector<std::string> all = {"warm", "canonicalise", "sidecars", "quiet open", "freshness", "calibration"};
  const Case cases[] = {
      {"no source", {}, {"warm", "canonicalise", "sidecars", "calibration"}},
      {"exactly one source", {source("a", "/srv/music")}, all},
      {"two sources", {source("a", "/srv/music"), source("b", "/srv/more")}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot_catalog_snapshot::HeldSnapshot held;
    std::filesystem::remove(sources::sources_json_path());
    if (!c.listed.empty()) {
      ASSERT_TRUE(sources::write_sources_json_inner(c.listed, sources::SourcesWriteIntent::Normal));
    }
    std::vector<std::string> started;
    const auto note = [&started](const char* step) { return [&started, step] { started.push_back(step); }; };
    run_boot_task(held, {.set_phase = nullptr,
                   .warm_engine = note("warm"),
                   .start_source_canonicalisation = note("canonicalise"),
                   .start_sidecar_sweep = note("sidecars"),
                   .start_quiet_open = note("quiet open"),
                   .start_background_freshness = note("freshness"),
                   .apply_calibration_path = note("calibration")});
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(held.machinery.load(), kComplete);
  }
}

}  // namespace
}  // namespace corvane::local_library::boot_library_machinery
