#include "local_library/sources/add_sources.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "local_library/local_library_test_support.hpp"

namespace corvane::local_library::commands {
namespace {

using local_library_test::DataDirTest;

class AddSourcesTest : public DataDirTest {};

TEST_F(AddSourcesTest, new_reused_and_inner_folders) {
  const auto music = make_dir("Music");
  const auto jazz = make_dir("Music/Jazz");
  auto added = local_library_add_source({music.string() + "/", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ((*added)["reused"], false);
  EXPECT_EQ((*added)["scan_path"], nullptr);
  EXPECT_EQ((*added)["source"]["path"], music.string());
  EXPECT_EQ((*added)["source"]["label"], "Music");
  EXPECT_EQ((*added)["source"]["status"], "online");
  EXPECT_TRUE((*added)["source"]["id"].get<std::string>().starts_with("src-"));
  EXPECT_EQ((*added)["source"]["id"].get<std::string>().size(), 40u);

  const std::string written = read_text(sources_file());
  auto same = local_library_add_source({music.string(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ((*same)["reused"], true);
  auto inner = local_library_add_source({jazz.string(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ((*inner)["reused"], true);
  EXPECT_EQ((*inner)["scan_path"], jazz.string());
  EXPECT_EQ(read_text(sources_file()), written);
  // Paths are case-sensitive here: another case is another folder.
  auto other_case = local_library_add_source({(root_ / "music").string(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(other_case);
}

TEST_F(AddSourcesTest, parent_folder_replaces_the_sources_inside_it) {
  const auto a = make_dir("lib/a");
  const auto b = make_dir("lib/b");
  ASSERT_TRUE(local_library_add_source({a.string(), "ida", "A", std::nullopt}));
  ASSERT_TRUE(local_library_add_source({b.string(), "idb", std::nullopt, std::nullopt}));
  auto parent = local_library_add_source({(root_ / "lib").string(), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(parent);
  auto list = *sources::read_sources_json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, (root_ / "lib").string());
  std::vector<sources::LibrarySource> scratch;
  auto root_source = try_add_source_mutation(scratch, {"/", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(root_source->source.label, "Source");
}

TEST_F(AddSourcesTest, batch_is_all_or_nothing_and_decoding_names_the_key) {
  const auto one = make_dir("one");
  auto input = decode_add_sources_input(nlohmann::json::parse(
      R"({"sources":[{"path":")" + one.string() + R"("},{"path":")" + (root_ / "missing").string() + R"("}]})"));
  ASSERT_TRUE(input);
  auto failed = local_library_add_sources(*input);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(sources_file()));
  input->sources.pop_back();
  auto done = local_library_add_sources(*input);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["count"], 1);
  EXPECT_EQ((*done)["success"], true);
  auto again = local_library_add_sources(*input);
  EXPECT_EQ((*again)["results"][0]["reused"], true);

  auto missing = decode_source_mutation(nlohmann::json::parse(R"({"id":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("path"), std::string::npos);
  auto array_form = decode_source_mutation(nlohmann::json::parse(R"(["/p", null, "L"])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->label, "L");
  EXPECT_FALSE(decode_add_sources_input(nlohmann::json::parse("3")));
}

TEST_F(AddSourcesTest, two_processes_adding_at_once_lose_neither) {
  std::vector<std::filesystem::path> folders;
  for (int i = 0; i < 20; ++i) folders.push_back(make_dir("f/p" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) folders.push_back(make_dir("g/c" + std::to_string(i)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const std::size_t first = child == 0 ? 20 : 0;
  bool ok = true;
  for (std::size_t i = first; i < first + 20; ++i) {
    ok = local_library_add_source({folders[i].string(), std::nullopt, std::nullopt, std::nullopt}).ok() && ok;
  }
  if (child == 0) ::_exit(ok ? 0 : 1);
  EXPECT_TRUE(ok);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sources::read_sources_json()->size(), 40u);
}

}  // namespace
}  // namespace corvane::local_library::commands
