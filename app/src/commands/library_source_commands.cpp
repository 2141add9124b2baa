#include <memory>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "local_library/add_sources.hpp"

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

void local_library_add_source(CommandInvocation& invocation) {
  Result<nlohmann::json> input = required_arg<nlohmann::json>(invocation, "input");
  if (!input) return invocation.answer.reject(input.error().message);
  auto mutation = local_library::commands::decode_source_mutation(*input);
  if (!mutation) return invocation.answer.reject(invalid_args_text("input", invocation.name, mutation.error().message));
  answer_from_blocking_pool(invocation, [mutation = std::move(*mutation)] {
    return local_library::commands::local_library_add_source(mutation);
  });
}

void local_library_add_sources(CommandInvocation& invocation) {
  Result<nlohmann::json> input = required_arg<nlohmann::json>(invocation, "input");
  if (!input) return invocation.answer.reject(input.error().message);
  auto batch = local_library::commands::decode_add_sources_input(*input);
  if (!batch) return invocation.answer.reject(invalid_args_text("input", invocation.name, batch.error().message));
  answer_from_blocking_pool(invocation, [batch = std::move(*batch)] {
    return local_library::commands::local_library_add_sources(batch);
  });
}

}  // namespace corvane::app::commands
