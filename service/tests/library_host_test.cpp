// A catalogue rebuild inside the service never stops the service itself.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "library_host.hpp"
#include "local_library/library_listener.hpp"

namespace corvane::service_library {
namespace {

namespace fs = std::filesystem;

TEST(ServiceLibraryListener, the_service_named_in_the_lock_file_is_a_peer_only_when_it_is_another_process) {
  const fs::path dir = fs::temp_directory_path() / ("csvh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  ServiceLibraryListener listener;

  std::ofstream(dir / "service.lock") << ::getpid();
  EXPECT_EQ(listener.read_service_lockfile_pid(), std::nullopt);
  std::ofstream(dir / "service.lock") << 4242;
  EXPECT_EQ(listener.read_service_lockfile_pid(), std::optional<std::uint32_t>(4242));

  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::service_library
