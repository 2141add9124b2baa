#include "local_library/sources/add_sources.hpp"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "common/utf8.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kAddSourcesTarget = "local_library::commands";
constexpr const char* kMutationType = "struct LocalLibrarySourceMutation";
constexpr const char* kInputType = "struct LocalLibraryAddSourcesInput";

Result<std::optional<std::string>> optional_text(const nlohmann::json& value, const char* key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(value.get<std::string>());
}

nlohmann::ordered_json source_json(const sources::LibrarySource& source) {
  return nlohmann::ordered_json::parse(sources::serialize_sources({source}))["sources"][0];
}

std::string label_for(const std::string& display_path) {
  const std::filesystem::path path(display_path);
  const std::string name = path.filename().native();
  if (name.empty() || !utf8::is_valid_utf8(name)) return "Source";
  return name;
}

void log_outcome(std::string_view command, std::chrono::steady_clock::time_point start, const Error* error) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (error != nullptr) {
    CORVANE_LOG_ERROR(kAddSourcesTarget, "failed command={} duration_ms={} error={}", command, ms, error->message);
  } else {
    CORVANE_LOG_DEBUG(kAddSourcesTarget, "exit command={} duration_ms={}", command, ms);
  }
}

}  // namespace

Result<LocalLibrarySourceMutation> decode_source_mutation(const nlohmann::json& value) {
  LocalLibrarySourceMutation mutation;
  if (value.is_array()) {
    if (value.empty()) return fail(std::string("invalid length 0, expected ") + kMutationType + " with 4 elements");
    if (!value[0].is_string()) return fail("invalid type for `path`: expected a string");
    mutation.path = value[0].get<std::string>();
    const char* keys[] = {"id", "label", "machineId"};
    std::optional<std::string>* slots[] = {&mutation.id, &mutation.label, &mutation.machine_id};
    for (std::size_t i = 1; i < value.size() && i < 4; ++i) {
      auto text = optional_text(value[i], keys[i - 1]);
      if (!text) return text.error();
      *slots[i - 1] = std::move(*text);
    }
    return mutation;
  }
  if (!value.is_object()) return fail(std::string("invalid type: expected ") + kMutationType);
  const auto path = value.find("path");
  if (path == value.end()) return fail("missing field `path`");
  if (!path->is_string()) return fail("invalid type for `path`: expected a string");
  mutation.path = path->get<std::string>();
  for (auto [key, slot] : {std::pair{"id", &mutation.id}, std::pair{"label", &mutation.label},
                           std::pair{"machineId", &mutation.machine_id}}) {
    if (const auto found = value.find(key); found != value.end()) {
      auto text = optional_text(*found, key);
      if (!text) return text.error();
      *slot = std::move(*text);
    }
  }
  return mutation;
}

Result<LocalLibraryAddSourcesInput> decode_add_sources_input(const nlohmann::json& value) {
  const nlohmann::json* list = nullptr;
  if (value.is_array()) {
    if (value.empty()) return fail(std::string("invalid length 0, expected ") + kInputType + " with 1 element");
    list = &value[0];
  } else if (value.is_object()) {
    const auto found = value.find("sources");
    if (found == value.end()) return fail("missing field `sources`");
    list = &*found;
  } else {
    return fail(std::string("invalid type: expected ") + kInputType);
  }
  if (!list->is_array()) return fail("invalid type for `sources`: expected a sequence");
  LocalLibraryAddSourcesInput input;
  for (const auto& element : *list) {
    auto mutation = decode_source_mutation(element);
    if (!mutation) return mutation.error();
    input.sources.push_back(std::move(*mutation));
  }
  return input;
}

Result<AddSourceOutcome> try_add_source_mutation(std::vector<sources::LibrarySource>& list,
                                                 const LocalLibrarySourceMutation& mutation) {
  auto resolved = library_path_util::resolve_library_path(mutation.path);
  if (!resolved) return resolved.error();
  const std::string folder = library_path_util::display_library_path(*resolved);
  const std::string key = library_path_util::path_identity_key(folder);
  for (const sources::LibrarySource& source : list) {
    if (library_path_util::path_identity_key(source.path) == key) return AddSourceOutcome{source, std::nullopt, true, true};
  }
  for (const sources::LibrarySource& source : list) {
    if (library_path_util::path_is_same_or_under(folder, source.path)) {
      return AddSourceOutcome{source, folder, true, true};
    }
  }
  std::erase_if(list, [&](const sources::LibrarySource& source) {
    return library_path_util::path_is_same_or_under(source.path, folder) &&
           library_path_util::path_identity_key(source.path) != key;
  });
  sources::LibrarySource added;
  added.id = mutation.id.value_or("src-" + random::uuid_v4_text());
  added.path = folder;
  added.label = mutation.label.value_or(label_for(folder));
  added.status = sources::default_source_status();
  list.push_back(added);
  return AddSourceOutcome{added, std::nullopt, true, false};
}

nlohmann::json outcome_json(const AddSourceOutcome& outcome) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = outcome.success;
  out["reused"] = outcome.reused;
  out["source"] = nlohmann::json::parse(source_json(outcome.source).dump());
  out["scan_path"] = outcome.scan_path ? nlohmann::json(*outcome.scan_path) : nlohmann::json(nullptr);
  return out;
}

Result<nlohmann::json> local_library_add_source(const LocalLibrarySourceMutation& mutation) {
  constexpr std::string_view command = "local_library_add_source";
  const auto start = std::chrono::steady_clock::now();
  CORVANE_LOG_DEBUG(kAddSourcesTarget, "entry command={}", command);
  std::optional<AddSourceOutcome> outcome;
  Status written = sources::update_sources_json(
      command, sources::SourcesWriteIntent::Normal, [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        auto added = try_add_source_mutation(list, mutation);
        if (!added) return added.error();
        outcome = std::move(*added);
        return !outcome->reused;
      });
  if (!written) {
    log_outcome(command, start, &written.error());
    return written.error();
  }
  log_outcome(command, start, nullptr);
  return outcome_json(*outcome);
}

Result<nlohmann::json> local_library_add_sources(const LocalLibraryAddSourcesInput& input) {
  constexpr std::string_view command = "local_library_add_sources";
  const auto start = std::chrono::steady_clock::now();
  CORVANE_LOG_DEBUG(kAddSourcesTarget, "entry command={}", command);
  CORVANE_LOG_INFO(kAddSourcesTarget, "[Scan] local_library_add_sources payload count={}", input.sources.size());
  std::vector<AddSourceOutcome> outcomes;
  Status written = sources::update_sources_json(
      command, sources::SourcesWriteIntent::Normal, [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        std::vector<std::string> paths;
        for (const LocalLibrarySourceMutation& item : input.sources) paths.push_back(item.path);
        auto normalized = library_path_util::normalize_submitted_source_paths(std::move(paths));
        if (!normalized) return normalized.error();
        std::vector<sources::LibrarySource> working = list;
        bool any_new = false;
        for (const std::string& path : *normalized) {
          auto added = try_add_source_mutation(working, LocalLibrarySourceMutation{path, {}, {}, {}});
          if (!added) return added.error();
          any_new = any_new || !added->reused;
          outcomes.push_back(std::move(*added));
        }
        list = std::move(working);
        return any_new;
      });
  if (!written) {
    log_outcome(command, start, &written.error());
    return written.error();
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["success"] = true;
  reply["results"] = nlohmann::json::array();
  for (const AddSourceOutcome& outcome : outcomes) reply["results"].push_back(outcome_json(outcome));
  reply["count"] = outcomes.size();
  log_outcome(command, start, nullptr);
  return reply;
}

}  // namespace corvane::local_library::commands
