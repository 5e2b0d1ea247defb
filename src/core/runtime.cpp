#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace kv::rt {

namespace {
std::atomic<asio::io_context*> g_workers{nullptr};
std::atomic<asio::thread_pool*> g_blocking{nullptr};
}  // namespace

struct Runtime::Impl {
  asio::io_context workers_ctx{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  asio::executor_work_guard<asio::io_context::executor_type> guard{workers_ctx.get_executor()};
  asio::thread_pool blocking_pool{std::max<size_t>(8, 2 * std::thread::hardware_concurrency())};
  std::vector<std::thread> threads;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([ctx = &impl_->workers_ctx] { ctx->run(); });
  g_workers.store(&impl_->workers_ctx);
  g_blocking.store(&impl_->blocking_pool);
}

Runtime::~Runtime() {
  // Tasks still running are dropped at their next suspension point; queued blocking work finishes.
  impl_->guard.reset();
  impl_->workers_ctx.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->blocking_pool.join();
  g_workers.store(nullptr);
  g_blocking.store(nullptr);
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

asio::any_io_executor workers() { return g_workers.load()->get_executor(); }
asio::thread_pool::executor_type blocking() { return g_blocking.load()->get_executor(); }

}  // namespace kv::rt
