#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/asio_runtime.hpp"

namespace corvane::runtime {
namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SharedRun {
  explicit SharedRun(asio::any_io_executor executor, std::size_t workers) : done(std::move(executor), workers) {}
  std::atomic<std::size_t> next{0};
  DoneChannel done;
  std::mutex mutex;  // guards failure
  std::exception_ptr failure;
};

asio::awaitable<void> run_worker(std::shared_ptr<SharedRun> run, std::size_t count,
                                 std::shared_ptr<std::function<asio::awaitable<void>(std::size_t)>> body) {
  for (;;) {
    const std::size_t index = run->next.fetch_add(1);
    if (index >= count) break;
    try {
      co_await (*body)(index);
    } catch (...) {
      std::lock_guard lock(run->mutex);
      if (!run->failure) run->failure = std::current_exception();
    }
  }
  run->done.try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t limit,
                                       std::function<asio::awaitable<void>(std::size_t index)> body) {
  if (count == 0) co_return;
  const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<SharedRun>(executor, workers);
  auto shared_body = std::make_shared<std::function<asio::awaitable<void>(std::size_t)>>(std::move(body));
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(executor, run_worker(run, count, shared_body), asio::detached);
  }
  for (std::size_t finished = 0; finished < workers; ++finished) {
    boost::system::error_code ignored;
    co_await run->done.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (run->failure) std::rethrow_exception(run->failure);
}

}  // namespace corvane::runtime
