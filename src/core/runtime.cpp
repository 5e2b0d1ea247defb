#include "core/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::rt {

struct Runtime::Impl {
  asio::io_context workers_ctx{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  asio::executor_work_guard<asio::io_context::executor_type> guard{workers_ctx.get_executor()};
  // One thread: the hint lets the scheduler keep the handlers one posts to itself on that
  // thread's private queue, without locking or waking anyone.
  asio::io_context network_ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> network_guard{network_ctx.get_executor()};
  asio::thread_pool blocking_pool{std::max<size_t>(8, 2 * std::thread::hardware_concurrency())};
  std::vector<std::thread> threads;  // the workers', then the network thread
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  size_t idle_threads = 0;  // threads whose run() returned (no work left)
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  auto serve = [impl = impl_.get()](asio::io_context& ctx) {
    ctx.run();
    std::lock_guard lock(impl->idle_mu);
    ++impl->idle_threads;
    impl->idle_cv.notify_all();
  };
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back(serve, std::ref(impl_->workers_ctx));
  impl_->threads.emplace_back(serve, std::ref(impl_->network_ctx));
}

Runtime::~Runtime() {
  // Tasks that are ending anyway (a P2P node's event loop whose last handle the flow dropped) get a
  // short grace period to close their sockets; whatever still runs after it is dropped at its next
  // suspension point. Queued blocking work finishes.
  impl_->guard.reset();
  impl_->network_guard.reset();
  {
    std::unique_lock lock(impl_->idle_mu);
    impl_->idle_cv.wait_for(lock, std::chrono::seconds(2),
                            [&] { return impl_->idle_threads == impl_->threads.size(); });
  }
  impl_->workers_ctx.stop();
  impl_->network_ctx.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->blocking_pool.join();
}

void Runtime::block_on(std::function<asio::awaitable<void>()> flow) {
  asio::io_context main_ctx{1};
  // Keeps run() going while the flow waits on work that completes on other threads.
  auto guard = asio::make_work_guard(main_ctx);
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(main_ctx, std::move(flow), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    guard.reset();
  });
  main_ctx.run();
  if (!done) throw std::runtime_error("command flow ended without completing");
  if (failure) std::rethrow_exception(failure);
}

Executors Runtime::executors() const {
  return Executors{impl_->workers_ctx.get_executor(), impl_->blocking_pool.get_executor(),
                   impl_->network_ctx.get_executor()};
}

}  // namespace kv::rt
