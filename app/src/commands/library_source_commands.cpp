#include <memory>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "local_library/sources/add_sources.hpp"

namespace corvane::app::commands {
namespace {

// The sources file is read, locked and written on the blocking pool, never on a worker.
template <typename Work>
void answer_from_blocking_pool(CommandInvocation& invocation, Work work) {
  std::shared_ptr<runtime::Runtime> runtime = invocation.context.runtime;
  auto answer = std::make_shared<AnswerChannel>(invocation.answer);
  auto run = [answer, work = std::move(work)] {
    Result<nlohmann::json> reply = work();
    if (reply) {
      answer->resolve(*reply);
    } else {
      answer->reject(reply.error().message);
    }
  };
  if (runtime) {
    runtime->post_blocking(std::move(run), "library-sources");
  } else {
    run();
  }
}

}  // namespace

Result<std::any> decode_source_mutation_arg(const nlohmann::json& value) {
  auto mutation = local_library::commands::decode_source_mutation(value);
  if (!mutation) return std::move(mutation).error();
  return std::any(std::move(*mutation));
}

Result<std::any> decode_add_sources_input_arg(const nlohmann::json& value) {
  auto batch = local_library::commands::decode_add_sources_input(value);
  if (!batch) return std::move(batch).error();
  return std::any(std::move(*batch));
}

void local_library_add_source(CommandInvocation& invocation, const CommandArgs& args) {
  using local_library::commands::LocalLibrarySourceMutation;
  answer_from_blocking_pool(invocation, [mutation = args.get<LocalLibrarySourceMutation>("input")] {
    return local_library::commands::local_library_add_source(mutation);
  });
}

void local_library_add_sources(CommandInvocation& invocation, const CommandArgs& args) {
  using local_library::commands::LocalLibraryAddSourcesInput;
  answer_from_blocking_pool(invocation, [batch = args.get<LocalLibraryAddSourcesInput>("input")] {
    return local_library::commands::local_library_add_sources(batch);
  });
}

}  // namespace corvane::app::commands
