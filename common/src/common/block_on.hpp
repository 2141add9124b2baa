#pragma once
// Running a coroutine client from a plain thread (commands, blocking-pool probes). Include only
// from networking .cpp files: it pulls in Asio.

#include <exception>
#include <optional>
#include <utility>

#include "common/asio_runtime.hpp"

namespace corvane::runtime {

// Runs `task` to its end on a private I/O context of the calling thread.
template <typename T>
T block_on(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  context.run();
  return std::move(*result);
}

}  // namespace corvane::runtime
