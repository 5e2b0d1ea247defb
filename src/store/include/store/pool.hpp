// The store's connection pool.
//
// Every statement of the local store runs on a connection borrowed from here. A counting semaphore
// bounds how many connections are borrowed at once (1 to 16 permits, KEVANTOR_DB_CONNS); up to
// `max_idle` given-back connections (KEVANTOR_DB_IDLE) wait for reuse, the most recently returned
// first. A new connection gets "PRAGMA busy_timeout = 5000" once, so writers wait up to five seconds
// for a file another connection or process holds locked instead of failing at once.
//
// Waiting for a permit is asynchronous (it never blocks a runtime thread); connecting runs on the
// blocking pool. A borrowed connection lives in a `ConnGuard`, which gives it back when destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace kv::store {

using boost::asio::awaitable;

// The open database: where new connections are made from.
class Database {
 public:
  // Opens the file at `path` once (the engine creates it when missing) to make sure connections can
  // be made; throws kv::Error with the engine's text.
  static std::shared_ptr<const Database> open(std::string path);

  // A new connection to the file; throws kv::Error with the engine's text.
  Connection connect() const { return Connection::open(path_); }
  const std::string& path() const noexcept { return path_; }

 private:
  explicit Database(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The settings read from the environment when a pool is built.
struct PoolSettings {
  size_t permits = 4;     // connections borrowed at once, 1 to 16
  uint64_t max_idle = 1;  // connections kept for reuse
};

// A setting's value: surrounding white space removed, then an optional "+" and decimal digits that
// fit in 64 bits. Anything else (also text that is not valid UTF-8) is nullopt.
std::optional<uint64_t> parse_setting(std::string_view raw);
// KEVANTOR_DB_CONNS (missing or invalid: 4; clamped to 1..16) and KEVANTOR_DB_IDLE (missing or
// invalid: 1; not limited).
PoolSettings read_pool_settings();

class ConnGuard;

class ConnPool {
 public:
  // `blocking`: the blocking pool that new connections are made on.
  ConnPool(std::shared_ptr<const Database> db, PoolSettings settings, boost::asio::any_io_executor blocking);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  size_t permits() const noexcept { return permits_; }
  uint64_t max_idle() const noexcept { return max_idle_; }
  // Where the store's file work runs (connecting, statements).
  const boost::asio::any_io_executor& blocking() const noexcept { return blocking_; }
  // Connections currently waiting in the idle list.
  size_t idle_count() const;
  // Closes the semaphore: every later (and every waiting) acquire fails with "连接池已关闭".
  void close();

 private:
  friend class ConnGuard;
  friend awaitable<ConnGuard> acquire_conn(std::shared_ptr<ConnPool> pool);
  struct Semaphore;

  std::optional<Connection> take_idle();
  void give_back(Connection conn);

  std::shared_ptr<const Database> db_;
  boost::asio::any_io_executor blocking_;
  size_t permits_;
  std::unique_ptr<Semaphore> sem_;
  mutable std::mutex idle_mu_;
  std::deque<Connection> idle_;  // most recently returned at the back
  bool idle_poisoned_ = false;   // a push failed half-way; the list is no longer trusted
  uint64_t max_idle_;
};

// One borrowed connection. Holds its permit for its whole life; destroying it places the connection
// in the idle list (or closes it) and then releases the permit. Move-only, used by one task.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&& other) noexcept
      : pool_(std::move(other.pool_)), permit_(std::move(other.permit_)), conn_(std::move(other.conn_)) {
    other.conn_.reset();
  }
  ConnGuard& operator=(ConnGuard&& other) noexcept;
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard();

  // The held connection. A guard that no longer holds one (moved from) stops the process with
  // "ConnGuard 已归还".
  Connection& conn();
  Connection& operator*() { return conn(); }
  Connection* operator->() { return &conn(); }

 private:
  friend awaitable<ConnGuard> acquire_conn(std::shared_ptr<ConnPool> pool);
  // Gives back one permit when destroyed.
  struct Permit {
    ConnPool::Semaphore* sem = nullptr;
    Permit() = default;
    explicit Permit(ConnPool::Semaphore* s) : sem(s) {}
    Permit(Permit&& o) noexcept : sem(o.sem) { o.sem = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
  };
  ConnGuard(std::shared_ptr<ConnPool> pool, Permit permit, Connection conn)
      : pool_(std::move(pool)), permit_(std::move(permit)), conn_(std::move(conn)) {}
  void release() noexcept;

  // Destroyed in reverse order: the connection is already given back when the permit goes.
  std::shared_ptr<ConnPool> pool_;
  Permit permit_;
  std::optional<Connection> conn_;
};

// Builds a pool around `db` with the settings of the environment (or those given), making its
// connections on the blocking pool `blocking`. Cannot fail. The semaphore's waiters complete on
// their own executors.
std::shared_ptr<ConnPool> new_conn_pool(std::shared_ptr<const Database> db,
                                        boost::asio::any_io_executor blocking);
std::shared_ptr<ConnPool> new_conn_pool(std::shared_ptr<const Database> db, PoolSettings settings,
                                        boost::asio::any_io_executor blocking);

// Borrows a connection: waits for a permit, reuses the most recently returned idle connection or
// makes a new one. Errors: "连接池已关闭", "connect 失败: {}", "设 busy_timeout 失败: {}".
awaitable<ConnGuard> acquire_conn(std::shared_ptr<ConnPool> pool);

}  // namespace kv::store
