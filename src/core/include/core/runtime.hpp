// The one asynchronous runtime of the process.
//
// `main` builds it once: a multi-threaded I/O context served by one worker thread per logical
// processor (spawned tasks run there), plus a blocking-work pool for file and database work. The
// command flow itself runs on the process's first thread, in its own context, the way a block-on
// call drives one future: `run_main` returns when the flow's coroutine has finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kv::rt {

namespace asio = boost::asio;

// The executor of the worker threads, where spawned long-lived tasks run.
asio::any_io_executor workers();
// The executor of the blocking-work pool.
asio::thread_pool::executor_type blocking();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or the
// exception `fn` threw).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The closure is named: GCC 12 destroys a capturing lambda temporary inside a co_await expression
  // twice. Callers must likewise pass named closures, never a capturing lambda temporary.
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(blocking(), std::move(task), asio::bind_executor(ex, asio::use_awaitable));
}

// Owns the worker context, its threads and the blocking pool. One per process.
class Runtime {
 public:
  Runtime();  // throws std::system_error when threads cannot be started
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Drives `flow` on the calling thread until it completes; rethrows what it threw.
  void block_on(std::function<asio::awaitable<void>()> flow);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::rt
