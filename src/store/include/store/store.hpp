// The local state store: state.db in the data directory.
//
// `open_store` creates the file when it is missing, brings its schema up to LATEST_SCHEMA_VERSION
// with the fixed list of migrations and hands back a `Store`, the shared handle through which task
// and chunk records are written and read (store/records.hpp). Copies of a `Store` share one pool;
// the idle connections close when the last copy goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "store/pool.hpp"

namespace kv::store {

struct Store {
  std::shared_ptr<ConnPool> pool;
};

inline constexpr int64_t LATEST_SCHEMA_VERSION = 6;

// One schema step: its version and the statements it runs, in order.
struct Migration {
  uint64_t version;
  std::span<const std::string_view> statements;
};

// The schema steps, oldest first. The CREATE TABLE texts are kept verbatim in the file's schema.
std::span<const Migration> migrations();

// Brings the schema of the database on `conn` to LATEST_SCHEMA_VERSION: reads the stored version,
// runs every migration above it and rewrites the version row. Returns the versions whose statements
// ran. Throws kv::Error ("建 schema_meta 失败: {}", "读版本失败: {}", "迁移 v{} 失败: {}",
// "写版本失败: {}", or the engine's text alone when fetching the version row fails).
std::vector<uint64_t> run_migrations(Connection& conn);

// Opens (creating the parent directory and the file when missing) and migrates the store at `path`;
// its file work runs on the blocking pool `blocking`, now and for every later call on the store.
// Errors: "创建数据目录失败" (cause: the I/O error), "打开本地库失败: {}", the pool's errors unchanged,
// and those of run_migrations.
awaitable<Store> open_store(std::filesystem::path path, boost::asio::any_io_executor blocking);

}  // namespace kv::store
