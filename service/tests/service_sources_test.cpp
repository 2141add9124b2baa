// The service's list of library sources follows "library_sources.json" once a change has
// settled.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "local_library/sources/sources.hpp"
#include "run_service.hpp"

namespace corvane::service_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sources::LibrarySource source(std::string id) {
  sources::LibrarySource made;
  made.id = id;
  made.path = "/music/" + id;
  made.label = id;
  return made;
}

// Another program's write: replaced whole, as the application writes it.
void write_sources(const std::vector<sources::LibrarySource>& list) {
  ASSERT_TRUE(corvane::fs::write_file_atomic(sources::sources_json_path(), sources::serialize_sources(list)));
}

TEST(ServiceSources, a_change_of_the_file_is_read_again_only_after_it_has_settled_200_ms) {
  const fs::path dir = fs::temp_directory_path() / ("csvs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  write_sources({source("a")});
  EXPECT_EQ(kSourcesSettleDelay, 200ms);
  {
    const auto watcher = start_service_sources();
    const auto written = std::chrono::steady_clock::now();
    write_sources({source("a"), source("b")});
    std::this_thread::sleep_until(written + 170ms);
    EXPECT_EQ(watcher->reloads(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (watcher->reloads() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watcher->reloads(), 1u);
  }
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::service_run
