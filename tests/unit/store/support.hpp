// Shared pieces of the store tests: one runtime for the process, a temporary directory per test, a
// way to drive a coroutine to its end, and direct access to a file with the plain engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace kv::store::testing {

namespace fs = std::filesystem;
using boost::asio::awaitable;

inline rt::Runtime& runtime() {
  static rt::Runtime r;
  return r;
}
inline boost::asio::any_io_executor workers() {
  return runtime().executors().workers;
}
inline boost::asio::any_io_executor blocking() {
  return runtime().executors().blocking;
}

// Drives the coroutine made by `f` on the calling thread and returns its result.
template <class F>
auto run(F f) {
  using A = std::invoke_result_t<F>;
  using T = typename A::value_type;
  if constexpr (std::is_void_v<T>) {
    runtime().block_on([&]() -> awaitable<void> { co_await f(); });
  } else {
    std::optional<T> out;
    runtime().block_on([&]() -> awaitable<void> { out.emplace(co_await f()); });
    return std::move(*out);
  }
}

// The chain of the kv::Error that `f` throws (fails the test when it does not throw one).
template <class F>
std::vector<std::string> error_chain(F f) {
  try {
    run(f);
  } catch (const Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// Coroutines started at once (each runs as soon as it is spawned) and awaited together. The group
// lives in, and is awaited from, one coroutine on a single-threaded executor (the test's flow).
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor home)
      : timer_(home, boost::asio::steady_timer::time_point::max()),
        st_(std::make_shared<State>(home, &timer_)) {}
  ~TaskGroup() {
    std::lock_guard lock(st_->mu);
    st_->timer = nullptr;
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class F>
  void spawn(boost::asio::any_io_executor ex, F f) {
    {
      std::lock_guard lock(st_->mu);
      ++st_->pending;
    }
    // The completion holds only the shared state (no I/O object): it may be destroyed on a worker
    // after the test's own context is gone. The wake-up it posts checks that the group still exists.
    boost::asio::co_spawn(ex, std::move(f), [st = st_](std::exception_ptr e) {
      std::lock_guard lock(st->mu);
      if (e && !st->first_failure) st->first_failure = e;
      if (--st->pending == 0 && st->timer != nullptr)
        boost::asio::post(st->home, [st] {
          std::lock_guard lock(st->mu);
          if (st->timer != nullptr) st->timer->cancel();
        });
    });
  }

  // Waits for every spawned coroutine; rethrows the first failure.
  awaitable<void> wait() {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->pending == 0) break;
      }
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    std::lock_guard lock(st_->mu);
    if (st_->first_failure) std::rethrow_exception(st_->first_failure);
  }

 private:
  struct State {
    State(boost::asio::any_io_executor h, boost::asio::steady_timer* t) : home(std::move(h)), timer(t) {}
    std::mutex mu;
    boost::asio::any_io_executor home;
    boost::asio::steady_timer* timer;  // null once the group is gone
    int pending = 0;
    std::exception_ptr first_failure;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// A plain connection for setting up and inspecting files behind the store's back.
class RawDb {
 public:
  explicit RawDb(const fs::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Every row of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kv::store::testing
