// What the peer records tell the cloud about this machine's library: it has one as soon as
// "library_sources.json" lists a single source.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_library/sources/sources.hpp"
#include "remote/backend_registration.hpp"
#include "support/log_test_support.hpp"

namespace corvane::tunnel {
namespace {

sources::LibrarySource source(std::string id, std::string path) {
  sources::LibrarySource s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.label = "Music";
  return s;
}

class HasLocalLibraryTest : public log_test::SupportDirTest {};

TEST_F(HasLocalLibraryTest, one_listed_source_is_a_library_and_an_empty_missing_or_broken_file_is_none) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool has_library;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"an empty list", sources::serialize_sources({}), false},
      {"exactly one source", sources::serialize_sources({source("a", "/srv/music")}), true},
      {"two sources", sources::serialize_sources({source("a", "/srv/music"), source("b", "/srv/more")}), true},
      {"not JSON", std::string(R"({"sources": [)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sources::sources_json_path());
    if (c.file) log_test::write_text(sources::sources_json_path(), *c.file);
    EXPECT_EQ(has_local_library(), c.has_library);
  }
}

}  // namespace
}  // namespace corvane::tunnel
