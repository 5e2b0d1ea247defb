// The one asynchronous runtime of the process.
//
// `main` builds it once: a multi-threaded I/O context served by one worker thread per logical
// processor (spawned tasks run there), a single-threaded network context on a thread of its own
// (where the P2P node's swarm and event loop run), plus a blocking-work pool for file and database
// work. The command flow itself runs on the process's first thread, in its own context, the way a
// block-on call drives one future: `block_on` returns when the flow's coroutine has finished.
// Nothing here is process-wide: the runtime hands out its executors, and the command flows pass
// them down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kv::rt {

namespace asio = boost::asio;

// The runtime's executors, handed to whatever spawns work or needs the blocking pool: the worker
// threads, where spawned long-lived tasks run; the blocking-work pool for file and database work
// that must not stall them; and the network thread. Cheap to copy.
//
// The network thread is one thread serving one context: the P2P node's swarm (its sockets, timers
// and strand) and the node's event loop run there, so a request, the packets it sends and
// receives, its timers and its response pass from handler to handler without waking another
// thread. On a multi-threaded context each of those hand-overs wakes a second worker, which costs
// tens to hundreds of microseconds on a loaded machine, about a dozen times per chunk exchange.
// Whatever runs there must not block for long: it holds up every connection of the process.
struct Executors {
  asio::any_io_executor workers;
  asio::any_io_executor blocking;
  asio::any_io_executor network;
};

// Runs `fn` on the blocking pool `pool` and resumes the awaiting coroutine on its own executor with
// the result, or with the exception `fn` threw.
//
// Plain completion-handler form on purpose (no coroutine frame runs on the pool), and callers pass
// a NAMED closure: GCC 12 destroys a capturing lambda twice when the lambda is a temporary inside a
// co_await expression (its captured strings and paths are then freed twice), so no such temporary
// may appear in one.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> spawn_blocking(asio::any_io_executor pool, F fn) {
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [](auto handler, asio::any_io_executor pool, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [handler = std::move(handler), work = std::move(work), ex]() mutable {
            std::exception_ptr ep;
            try {
              work();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::dispatch(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable, std::move(pool), std::move(fn));
  } else {
    static_assert(std::is_default_constructible_v<R>, "the result is carried through a completion handler");
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [](auto handler, asio::any_io_executor pool, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [handler = std::move(handler), work = std::move(work), ex]() mutable {
            std::exception_ptr ep;
            R result{};
            try {
              result = work();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::dispatch(ex, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
              std::move(handler)(ep, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(pool), std::move(fn));
  }
}

// Owns the worker context, its threads, the network context and its thread, and the blocking pool.
// One per process.
class Runtime {
 public:
  Runtime();  // throws std::system_error when threads cannot be started
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executors of this runtime; valid while it lives.
  Executors executors() const;

  // Drives `flow` on the calling thread until it completes; rethrows what it threw.
  void block_on(std::function<asio::awaitable<void>()> flow);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::rt
