#pragma once
// Adding library folders: whether a folder becomes a new source, is an existing source, or
// lies inside one (then the reply names it as the folder to scan within that source).
// Adding only changes `library_sources.json`; it never scans.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_library::commands {

struct LocalLibrarySourceMutation {
  std::string path;
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> machine_id;
};

struct LocalLibraryAddSourcesInput {
  std::vector<LocalLibrarySourceMutation> sources;
};

struct AddSourceOutcome {
  sources::LibrarySource source;
  std::optional<std::string> scan_path;
  bool success = true;
  bool reused = false;
};

// From an object with the record's keys or an array of its values in field order.
Result<LocalLibrarySourceMutation> decode_source_mutation(const nlohmann::json& value);
Result<LocalLibraryAddSourcesInput> decode_add_sources_input(const nlohmann::json& value);

// Changes `list` in memory only.
Result<AddSourceOutcome> try_add_source_mutation(std::vector<sources::LibrarySource>& list,
                                                 const LocalLibrarySourceMutation& mutation);

// {"reused", "scan_path", "source", "success"}.
nlohmann::json outcome_json(const AddSourceOutcome& outcome);

// The bodies of "local_library_add_source" and "local_library_add_sources": the sources file
// is locked from the read to the write, so concurrent additions (in this process or the
// other program) are never lost.
Result<nlohmann::json> local_library_add_source(const LocalLibrarySourceMutation& mutation);
Result<nlohmann::json> local_library_add_sources(const LocalLibraryAddSourcesInput& input);

}  // namespace corvane::local_library::commands
