// Runs one piece of database work on the runtime's blocking pool and resumes the awaiting coroutine
// on its own executor with the result, or with the exception the work threw.
//
// Plain completion-handler form on purpose, and callers pass a NAMED closure: GCC 12 destroys a
// capturing lambda twice when the lambda is a temporary inside a co_await expression (its captured
// strings and paths are then freed twice), so no such temporary may appear in one.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace kv::store {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_blocking_pool(F fn) {
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(rt::blocking(), [handler = std::move(handler), work = std::move(work), ex]() mutable {
            std::exception_ptr ep;
            try {
              work();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::dispatch(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    static_assert(std::is_default_constructible_v<R>, "the result is carried through a completion handler");
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(rt::blocking(), [handler = std::move(handler), work = std::move(work), ex]() mutable {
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
        asio::use_awaitable, std::move(fn));
  }
}

}  // namespace kv::store
