// The connection pool: its settings, its bound on borrowed connections, and the idle list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "store/pool.hpp"
#include "support.hpp"

namespace kv::store::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends only the calling coroutine on a timer bound to its own executor, so other borrowers
// keep running in the meantime; the tests use it to open a window in which a waiter must stay
// blocked, or to keep a borrower holding its guard.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the connection's current busy timeout. 5000 is the value a freshly configured pooled
// connection reports, so any other value shows that a connection was reused without being
// configured again.
int64_t busy_timeout_of(Connection& c) {
  Statement st = c.prepare("PRAGMA busy_timeout");
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

// Sets (or with nullptr removes) an environment variable for one scope.
class EnvVar {
 public:
  // Saves the current value, if one is set, so the destructor can restore it; a null value unsets
  // the variable instead. name_ keeps only the pointer, so the name must outlive the guard, and
  // the tests pass literals.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Pool : public TempDir {
 protected:
  std::shared_ptr<ConnPool> make_pool(PoolSettings s) {
    return new_conn_pool(Database::open((dir_ / "p.db").string()), s, blocking());
  }
};

// The table holds the parsing rules for the connection count. Surrounding whitespace and one
// leading plus are accepted. 0 is raised to 1 and anything above 16 is capped at 16, including
// 18446744073709551615, the largest 64-bit value. A sign, trailing text, inner spaces, a lone 0xff
// byte, or a number past 64 bits (…551616, the 25-digit case) falls back to the default of 4.
TEST(PoolSettings, ValuesFromTheEnvironment) {
  struct Case {
    const char* conns;  // nullptr: unset
    size_t permits;
  };
  const Case conns_cases[] = {
      {nullptr, 4},
      {"0", 1},
      {"1", 1},
      {"15", 15},
      {"16", 16},
      {"1000", 16},
      {" 8 ", 8},
      {"\t+8\n", 8},
      {"+8", 8},
      {"\xc2\xa0"
       "8\xe3\x80\x80",
       8},
      {"-1", 4},
      {"8x", 4},
      {"", 4},
      {"  ", 4},
      {"+", 4},
      {"++8", 4},
      {"8 8", 4},
      {"\xff"
       "8",
       4},
      {"1234567890123456789012345", 4},
      {"18446744073709551615", 16},
      {"18446744073709551616", 4},
  };
  for (const Case& c : conns_cases) {
    SCOPED_TRACE(c.conns ? c.conns : "(unset)");
    // Both variables are set for every case, so a value left in the shell cannot leak in; the idle
    // variable is unset, so max_idle must show its default of 1.
    EnvVar conns("KEVANTOR_DB_CONNS", c.conns);
    EnvVar idle("KEVANTOR_DB_IDLE", nullptr);
    PoolSettings s = read_pool_settings();
    EXPECT_EQ(s.permits, c.permits);
    EXPECT_EQ(s.max_idle, 1u);
  }
  // The idle limit has no cap: 0 is kept and 99999999999 passes through unchanged, while a
  // negative value falls back to 1.
  const std::pair<const char*, uint64_t> idle_cases[] = {
      {nullptr, 1}, {"0", 0}, {"100", 100}, {"-3", 1}, {"99999999999", 99999999999}};
  for (auto [value, max_idle] : idle_cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    EnvVar conns("KEVANTOR_DB_CONNS", nullptr);
    EnvVar idle("KEVANTOR_DB_IDLE", value);
    EXPECT_EQ(read_pool_settings().max_idle, max_idle);
  }
}

// The overload without settings reads them from the environment: " 7" gives seven permits, and "0"
// keeps no idle connections.
TEST_F(Pool, DefaultPoolFromEnvironment) {
  EnvVar conns("KEVANTOR_DB_CONNS", " 7");
  EnvVar idle("KEVANTOR_DB_IDLE", "0");
  auto pool = new_conn_pool(Database::open((dir_ / "p.db").string()), blocking());
  EXPECT_EQ(pool->permits(), 7u);
  EXPECT_EQ(pool->max_idle(), 0u);
}

// All four permits are taken before the fifth borrower starts on the worker threads. The 100 ms
// sleep is the window in which it must not finish. pop_back destroys one guard, which gives back
// its permit and lets the waiter through.
TEST_F(Pool, FifthBorrowerWaitsUntilAGuardIsDropped) {
  auto pool = make_pool({4, 1});
  run([&]() -> awaitable<void> {
    auto home = co_await asio::this_coro::executor;
    std::vector<ConnGuard> held;
    for (int i = 0; i < 4; ++i) held.push_back(co_await acquire_conn(pool));

    std::atomic<bool> fifth_done{false};
    TaskGroup group(home);
    group.spawn(workers(), [&]() -> awaitable<void> {
      ConnGuard g = co_await acquire_conn(pool);
      fifth_done = true;
    });
    co_await sleep_for(100ms);
    EXPECT_FALSE(fifth_done.load()) << "a fifth connection was handed out while four were borrowed";
    held.pop_back();
    co_await group.wait();
    EXPECT_TRUE(fifth_done.load());
  });
  // Four given back to an idle list of one.
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(Pool, ConcurrentBorrowersNeverExceedThePermits) {
  auto pool = make_pool({3, 1});
  // live counts the current holders, and peak keeps the highest count ever seen. Each borrower
  // holds its guard for 5 ms, so 24 borrowers against 3 permits must overlap. A peak of at least 2
  // proves there was contention, and a peak of at most 3 proves the bound held.
  std::atomic<int> live{0}, peak{0}, finished{0};
  run([&]() -> awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 24; ++i) {
      group.spawn(workers(), [&]() -> awaitable<void> {
        ConnGuard g = co_await acquire_conn(pool);
        int now = ++live;
        int p = peak.load();
        // compare_exchange_weak reloads p when it fails, so the loop ends once peak already holds
        // a value of at least now; a concurrent update can therefore never lower the peak.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        co_await sleep_for(5ms);
        --live;
        ++finished;
      });
    }
    co_await group.wait();
  });
  EXPECT_EQ(finished.load(), 24);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2) << "the borrowers did not overlap";
  EXPECT_LE(pool->idle_count(), 1u);
}

TEST_F(Pool, GiveBackReusesNewestAndDoesNotReconfigure) {
  auto pool = make_pool({4, 1});
  run([&]() -> awaitable<void> {
    sqlite3* first;
    {
      ConnGuard a = co_await acquire_conn(pool);
      ConnGuard b = co_await acquire_conn(pool);
      EXPECT_EQ(busy_timeout_of(*a), 5000);
      EXPECT_EQ(busy_timeout_of(*b), 5000);
      EXPECT_NE(a->handle(), b->handle());
      // The changed timeout marks this connection, so a later borrower can tell it is the same one
      // and that it was not configured again.
      a->execute("PRAGMA busy_timeout = 1234");
      first = a->handle();
      ConnGuard gone = std::move(a);  // the moved-from guard gives nothing back
    }  // `gone` (the first connection) goes back to idle first; b finds idle full and is closed
    EXPECT_EQ(pool->idle_count(), 1u);
    // With max_idle 1 only the first connection survived, so this acquire must return it from the
    // idle list, leaving the list empty.
    ConnGuard again = co_await acquire_conn(pool);
    EXPECT_EQ(again->handle(), first);
    EXPECT_EQ(busy_timeout_of(*again), 1234);  // not configured a second time
    EXPECT_EQ(pool->idle_count(), 0u);
  });
}

TEST_F(Pool, IdleListOrderAndLimits) {
  // Most recently returned first.
  auto two = make_pool({4, 2});
  run([&]() -> awaitable<void> {
    // Guards are kept in optionals so they can be given back in a chosen order: a first, then b.
    // That makes b the newest idle entry, and the next acquire must return b's handle.
    std::optional<ConnGuard> a(co_await acquire_conn(two)), b(co_await acquire_conn(two));
    sqlite3* hb = (*b)->handle();
    a.reset();
    b.reset();
    EXPECT_EQ(two->idle_count(), 2u);
    ConnGuard next = co_await acquire_conn(two);
    EXPECT_EQ(next->handle(), hb);
  });

  // Nothing kept: every acquire makes a new, configured connection.
  auto none = make_pool({4, 0});
  // With max_idle 0, a given-back connection is closed, so the 1234 mark is lost and the next
  // acquire makes and configures a fresh one.
  run([&]() -> awaitable<void> {
    {
      ConnGuard g = co_await acquire_conn(none);
      g->execute("PRAGMA busy_timeout = 1234");
    }
    EXPECT_EQ(none->idle_count(), 0u);
    ConnGuard g = co_await acquire_conn(none);
    EXPECT_EQ(busy_timeout_of(*g), 5000);
  });

  // A large idle limit keeps every connection given back.
  auto many = make_pool({16, 100});
  // All 16 connections fit under an idle limit of 100, so the number kept is bounded by what was
  // given back, not by the limit.
  run([&]() -> awaitable<void> {
    std::vector<ConnGuard> held;
    for (int i = 0; i < 16; ++i) held.push_back(co_await acquire_conn(many));
    held.clear();
    EXPECT_EQ(many->idle_count(), 16u);
  });
}

TEST_F(Pool, ClosedPoolFailsWaitersAndLaterAcquires) {
  auto pool = make_pool({1, 1});
  run([&]() -> awaitable<void> {
    ConnGuard held = co_await acquire_conn(pool);
    std::string outcome;
    TaskGroup group(co_await asio::this_coro::executor);
    // The waiter runs on the test's own executor rather than on the workers, so it is interleaved
    // with this coroutine. close() must wake it with the closed-pool error instead of leaving it
    // to wait for the one permit.
    group.spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
      try {
        ConnGuard g = co_await acquire_conn(pool);
        outcome = "acquired";
      } catch (const Error& e) {
        outcome = e.message();
      }
    });
    co_await sleep_for(20ms);
    EXPECT_EQ(outcome, "");  // still waiting for the one permit
    pool->close();
    co_await group.wait();
    EXPECT_EQ(outcome, "连接池已关闭");
  });
  // After close, a fresh acquire fails at once with the same single message and no cause attached.
  EXPECT_THAT(error_chain([&] { return acquire_conn(pool); }), ::testing::ElementsAre("连接池已关闭"));
}

// The database is opened while its directory exists, and only connecting fails afterwards. Once
// the directory is restored, the second acquire can only succeed if the failed attempt released
// the single permit. The 5000 timeout shows that the new connection went through configuration.
TEST_F(Pool, FailedConnectReleasesItsPermit) {
  fs::create_directories(dir_ / "sub");
  auto db = Database::open((dir_ / "sub" / "p.db").string());
  auto pool = new_conn_pool(db, {1, 1}, blocking());
  // The directory is replaced by a file: no connection can be made.
  fs::remove_all(dir_ / "sub");
  { std::ofstream(dir_ / "sub") << "x"; }
  EXPECT_THAT(error_chain([&] { return acquire_conn(pool); }),
              ::testing::ElementsAre("connect 失败: unable to open database file"));
  fs::remove(dir_ / "sub");
  fs::create_directories(dir_ / "sub");
  // With one permit, this succeeds only when the failed attempt gave its permit back.
  run([&]() -> awaitable<void> {
    ConnGuard g = co_await acquire_conn(pool);
    EXPECT_EQ(busy_timeout_of(*g), 5000);
  });
}

TEST_F(Pool, UsingAGivenBackGuardStops) {
  // The threadsafe style re-executes the test binary for the death test instead of forking a
  // process that already has threads, which matters because the pool's executor and workers are
  // running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = make_pool({1, 1});
  // A fatal stop: exit status 101 with the message on standard error, not an abort.
  EXPECT_EXIT(
      {
        run([&]() -> awaitable<void> {
          ConnGuard a = co_await acquire_conn(pool);
          ConnGuard b = std::move(a);
          // a was moved from, so this use of a given-back guard must stop the process with the
          // message shown.
          a.conn();
        });
      },
      ::testing::ExitedWithCode(101), "ConnGuard 已归还");
}

}  // namespace
}  // namespace kv::store::testing
