#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/asio_runtime.hpp"
#include "common/thread_name.hpp"

namespace corvane::runtime {

struct Runtime::Impl {
  explicit Impl(Options given)
      : options(std::move(given)),
        io(static_cast<int>(options.worker_threads)),
        io_guard(asio::make_work_guard(io)) {}

  void report_panic(std::exception_ptr error, std::string_view task_name) {
    PanicHandler handler;
    {
      std::lock_guard lock(panic_mutex);
      handler = panic_handler;
    }
    if (handler) {
      handler(error, task_name);
      return;
    }
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      what = caught.what();
    } catch (...) {
    }
    std::fprintf(stderr, "task '%.*s' failed: %s\n", static_cast<int>(task_name.size()),
                 task_name.data(), what.c_str());
  }

  // Runs `work`, handing what escapes it to the panic handler.
  void run_guarded(const std::function<void()>& work, std::string_view task_name) {
    try {
      work();
    } catch (...) {
      report_panic(std::current_exception(), task_name);
    }
  }

  void run_worker(std::size_t index) {
    thread_name::set_current(options.name + "-" + std::to_string(index));
    current_worker_of = this;
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // Handlers of ours catch their own exceptions; this is one posted by Asio users.
        report_panic(std::current_exception(), "worker");
      }
    }
    {
      std::lock_guard lock(exit_mutex);
      --workers_running;
    }
    workers_exited.notify_all();
  }

  void run_blocking_thread(std::size_t index) {
    thread_name::set_current(options.name + "-blocking-" + std::to_string(index));
    for (;;) {
      try {
        blocking.attach();
        break;
      } catch (...) {
        report_panic(std::current_exception(), "blocking worker");
      }
    }
  }

  static void join_all(std::vector<std::jthread>& threads) {
    for (std::jthread& thread : threads) {
      if (!thread.joinable()) continue;
      // Shutting down from inside a runtime thread cannot wait for that thread itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  Options options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard;
  // Our own named threads attach to it, so it starts with none.
  asio::thread_pool blocking{0};
  std::vector<std::jthread> workers;
  std::vector<std::jthread> blocking_threads;

  std::mutex panic_mutex;
  PanicHandler panic_handler;  // guarded by panic_mutex

  std::mutex exit_mutex;
  std::condition_variable workers_exited;
  std::size_t workers_running = 0;  // guarded by exit_mutex

  std::mutex shutdown_mutex;  // serialises shutdown
  std::atomic<bool> shut_down{false};

  static thread_local const Impl* current_worker_of;
};

thread_local const Runtime::Impl* Runtime::Impl::current_worker_of = nullptr;

struct TimerHandle::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

void TimerHandle::cancel() {
  if (!state_) return;
  state_->cancelled.store(true, std::memory_order_release);
  // The timer object itself is only touched on the I/O threads.
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

Runtime::Runtime(Options options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  }
  if (options.blocking_threads == 0) options.blocking_threads = 1;
  impl_ = std::make_unique<Impl>(std::move(options));
  Impl& impl = *impl_;
  impl.workers_running = impl.options.worker_threads;
  for (std::size_t i = 0; i < impl.options.worker_threads; ++i) {
    impl.workers.emplace_back([&impl, i] { impl.run_worker(i); });
  }
  for (std::size_t i = 0; i < impl.options.blocking_threads; ++i) {
    impl.blocking_threads.emplace_back([&impl, i] { impl.run_blocking_thread(i); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post(std::function<void()> work, std::string_view task_name) {
  asio::post(impl_->io, [impl = impl_.get(), work = std::move(work), name = std::string(task_name)] {
    impl->run_guarded(work, name);
  });
}

void Runtime::post_blocking(std::function<void()> work, std::string_view task_name) {
  asio::post(impl_->blocking, [impl = impl_.get(), work = std::move(work), name = std::string(task_name)] {
    impl->run_guarded(work, name);
  });
}

TimerHandle Runtime::run_after(std::chrono::steady_clock::duration delay, std::function<void()> callback,
                               std::string_view task_name) {
  auto state = std::make_shared<TimerHandle::State>(impl_->io);
  state->timer.expires_after(delay);
  state->timer.async_wait([impl = impl_.get(), state, callback = std::move(callback),
                           name = std::string(task_name)](const boost::system::error_code& error) {
    if (error || state->cancelled.load(std::memory_order_acquire)) return;
    impl->run_guarded(callback, name);
  });
  return TimerHandle(std::move(state));
}

void Runtime::set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(impl_->panic_mutex);
  impl_->panic_handler = std::move(handler);
}

void Runtime::report_panic(std::exception_ptr error, std::string_view task_name) {
  impl_->report_panic(error, task_name);
}

bool Runtime::is_worker_thread() const { return Impl::current_worker_of == impl_.get(); }

std::size_t Runtime::worker_count() const { return impl_->options.worker_threads; }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  std::lock_guard serial(impl.shutdown_mutex);
  if (impl.shut_down.load()) return;
  impl.io_guard.reset();
  {
    std::unique_lock lock(impl.exit_mutex);
    impl.workers_exited.wait_for(lock, grace, [&] { return impl.workers_running == 0; });
  }
  impl.io.stop();
  Impl::join_all(impl.workers);
  impl.blocking.stop();
  Impl::join_all(impl.blocking_threads);
  impl.shut_down.store(true);
}

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

asio::io_context& io_context(Runtime& runtime) { return runtime.impl_->io; }

asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl_->blocking; }

}  // namespace corvane::runtime
