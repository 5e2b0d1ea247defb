/*
 * The local store's schema is kept here as six fixed migrations applied in order, with its version
 * held in a one-row schema_meta table. run_migrations creates that table, reads the version, runs
 * every later step statement by statement and then rewrites the row to LATEST_SCHEMA_VERSION.
 * open_store prepares the directory and file on the blocking executor, builds the connection pool
 * and migrates through one pooled connection before handing the Store out. Statements run in
 * autocommit mode, so a step that fails partway keeps its earlier statements and the old version
 * row.
 */
#include "store/store.hpp"

#include <array>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace kv::store {

namespace {

using namespace std::string_view_literals;

// Version 1: the tables the system reads and writes (tasks, chunks) and two it keeps for later.
constexpr std::array v1 = {
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "        id           TEXT PRIMARY KEY,\n"
    "        release_id   TEXT NOT NULL,\n"
    "        app          TEXT NOT NULL,\n"
    "        version      TEXT NOT NULL,\n"
    "        total_size   INTEGER NOT NULL,\n"
    "        total_chunks INTEGER NOT NULL,\n"
    "        got_chunks   INTEGER NOT NULL DEFAULT 0,\n"
    "        status       TEXT NOT NULL,\n"
    "        sha256       TEXT,\n"
    "        source       TEXT,\n"
    "        created_at   INTEGER NOT NULL,\n"
    "        updated_at   INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status)"sv,
    "CREATE INDEX IF NOT EXISTS idx_tasks_release ON tasks(release_id)"sv,
    "CREATE TABLE IF NOT EXISTS chunks (\n"
    "        task_id  TEXT NOT NULL,\n"
    "        idx      INTEGER NOT NULL,\n"
    "        sha256   TEXT NOT NULL,\n"
    "        size     INTEGER NOT NULL,\n"
    "        peer_id  TEXT,\n"
    "        status   TEXT NOT NULL,\n"
    "        fetched_at INTEGER,\n"
    "        PRIMARY KEY (task_id, idx)\n"
    "    )"sv,
    "CREATE TABLE IF NOT EXISTS peers (\n"
    "        device_id  TEXT PRIMARY KEY,\n"
    "        given      INTEGER NOT NULL DEFAULT 0,\n"
    "        taken      INTEGER NOT NULL DEFAULT 0,\n"
    "        caps_json  TEXT,\n"
    "        mode       TEXT,\n"
    "        last_seen  INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "        k TEXT PRIMARY KEY,\n"
    "        v TEXT NOT NULL\n"
    "    )"sv,
};

// Version 2 adds the shop and product tables; like version 1 it uses IF NOT EXISTS, so running it
// again leaves existing tables and indexes as they are.
constexpr std::array v2 = {
    "CREATE TABLE IF NOT EXISTS shops (\n"
    "        id TEXT PRIMARY KEY,\n"
    "        name TEXT NOT NULL,\n"
    "        template TEXT NOT NULL,\n"
    "        tags_json TEXT,\n"
    "        lat REAL,\n"
    "        lon REAL,\n"
    "        lng_precision TEXT NOT NULL DEFAULT '100m',\n"
    "        version TEXT NOT NULL,\n"
    "        updated_at INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE TABLE IF NOT EXISTS products (\n"
    "        id TEXT PRIMARY KEY,\n"
    "        shop_id TEXT NOT NULL,\n"
    "        name TEXT NOT NULL,\n"
    "        name_norm TEXT NOT NULL,\n"
    "        price_cents INTEGER NOT NULL,\n"
    "        stock INTEGER NOT NULL DEFAULT 0,\n"
    "        tags TEXT NOT NULL DEFAULT '',\n"
    "        updated_at INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE INDEX IF NOT EXISTS idx_products_shop ON products(shop_id)"sv,
    "CREATE INDEX IF NOT EXISTS idx_products_norm ON products(name_norm)"sv,
};

// Not guarded: run twice on one file it fails (the column exists).
constexpr std::array v3 = {"ALTER TABLE products ADD COLUMN extra_json TEXT NOT NULL DEFAULT '{}'"sv};

constexpr std::array v4 = {
    "CREATE TABLE IF NOT EXISTS orders (\n"
    "        id TEXT PRIMARY KEY,\n"
    "        shop_id TEXT NOT NULL,\n"
    "        items_json TEXT NOT NULL,\n"
    "        amount_cents INTEGER NOT NULL,\n"
    "        addr TEXT NOT NULL DEFAULT '',\n"
    "        status TEXT NOT NULL,\n"
    "        note TEXT NOT NULL DEFAULT '',\n"
    "        created_at INTEGER NOT NULL,\n"
    "        updated_at INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE INDEX IF NOT EXISTS idx_orders_shop_status ON orders(shop_id, status)"sv,
    "CREATE TABLE IF NOT EXISTS price_suggestions (\n"
    "        id TEXT PRIMARY KEY,\n"
    "        shop_id TEXT NOT NULL,\n"
    "        product_id TEXT NOT NULL,\n"
    "        product_name TEXT NOT NULL,\n"
    "        from_cents INTEGER NOT NULL,\n"
    "        to_cents INTEGER NOT NULL,\n"
    "        reason TEXT NOT NULL,\n"
    "        confidence INTEGER NOT NULL,\n"
    "        status TEXT NOT NULL,\n"
    "        created_at INTEGER NOT NULL,\n"
    "        updated_at INTEGER NOT NULL\n"
    "    )"sv,
    "CREATE INDEX IF NOT EXISTS idx_ps_shop_status ON price_suggestions(shop_id, status)"sv,
};

// An unconditional ALTER like v3: on a file that already has media_json it fails.
constexpr std::array v5 = {"ALTER TABLE products ADD COLUMN media_json TEXT NOT NULL DEFAULT '[]'"sv};

constexpr std::array v6 = {
    "CREATE TABLE IF NOT EXISTS shop_maps (\n"
    "        shop_id TEXT PRIMARY KEY,\n"
    "        map_json TEXT NOT NULL,\n"
    "        updated_at INTEGER NOT NULL\n"
    "    )"sv,
};

// The loop runs steps in array order and skips by version alone, so entries stay oldest first and
// end at LATEST_SCHEMA_VERSION.
constexpr std::array<Migration, 6> kMigrations = {{
    {1, v1},
    {2, v2},
    {3, v3},
    {4, v4},
    {5, v5},
    {6, v6},
}};

// schema_meta holds at most one row, which kClearVersion and then kWriteVersion replace.
constexpr std::string_view kCreateMeta = "CREATE TABLE IF NOT EXISTS schema_meta (version INTEGER NOT NULL)";
constexpr std::string_view kReadVersion = "SELECT version FROM schema_meta LIMIT 1";
constexpr std::string_view kClearVersion = "DELETE FROM schema_meta";
constexpr std::string_view kWriteVersion = "INSERT INTO schema_meta (version) VALUES (?1)";

// The stored version; 0 for an empty table or a value that is not an integer.
int64_t read_version(Connection& conn) {
  std::optional<Statement> st;
  try {
    st.emplace(conn.prepare(kReadVersion));
  } catch (const Error& e) {
    throw Error("读版本失败: " + e.message());
  }
  if (!st->step()) return 0;  // a failing fetch passes up with the engine's text alone
  return st->column_type(0) == ColumnType::integer ? st->column_int64(0) : 0;
}

}  // namespace

std::span<const Migration> migrations() {
  return kMigrations;
}

std::vector<uint64_t> run_migrations(Connection& conn) {
  try {
    conn.execute(kCreateMeta);
  } catch (const Error& e) {
    throw Error("建 schema_meta 失败: " + e.message());
  }
  // Example: a stored 3 skips v1 to v3, runs v4, v5 and v6 and returns {4, 5, 6}; a stored 6 runs
  // nothing and returns an empty list; a stored 9 also runs nothing, and the row is then rewritten
  // to 6.
  const int64_t current = read_version(conn);

  std::vector<uint64_t> applied;
  for (const Migration& m : kMigrations) {
    // Compared as signed numbers: a negative stored version runs every step.
    if (static_cast<int64_t>(m.version) <= current) continue;
    // A failing statement ends the run at once: later steps are not tried and the version row is
    // left as it was, so the next open starts again from this step's first statement.
    for (std::string_view sql : m.statements) {
      try {
        conn.execute(sql);
      } catch (const Error& e) {
        throw Error("迁移 v" + std::to_string(m.version) + " 失败: " + e.message());
      }
    }
    // A version is listed only once all of its statements have succeeded.
    applied.push_back(m.version);
  }

  // Each on its own, in autocommit mode: a failed clear is ignored and the insert still runs.
  try {
    conn.execute(kClearVersion);
  } catch (const Error&) {
  }
  try {
    // Always the latest constant, not the highest step that ran.
    Statement st = conn.prepare(kWriteVersion);
    st.bind_int64(1, LATEST_SCHEMA_VERSION);
    while (st.step()) {
    }
  } catch (const Error& e) {
    throw Error("写版本失败: " + e.message());
  }
  return applied;
}

awaitable<Store> open_store(std::filesystem::path path, boost::asio::any_io_executor blocking) {
  // Runs on the blocking executor, since creating directories and opening the file both touch the
  // disk.
  auto open_file = [path]() -> std::shared_ptr<const Database> {
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      // The I/O error stays the cause, with this text as its context.
      if (ec) throw io_error(ec).context("创建数据目录失败");
    }
    try {
      // The path goes to the engine as its bytes, unchanged.
      return Database::open(path.string());
    } catch (const Error& e) {
      throw Error("打开本地库失败: " + e.message());
    }
  };
  auto db = co_await rt::spawn_blocking(blocking, std::move(open_file));

  // The pool reads its permit and idle limits from the environment here, through
  // read_pool_settings.
  Store store{new_conn_pool(std::move(db), blocking)};
  ConnGuard guard = co_await acquire_conn(store.pool);
  // The guard holds the connection and its permit for the whole migration; the lambda's pointer
  // stays valid because this frame is suspended until it finishes, and the list of applied
  // versions is dropped.
  auto migrate = [conn = &guard.conn()] { run_migrations(*conn); };
  co_await rt::spawn_blocking(blocking, std::move(migrate));
  // The guard is released as the frame ends, so the migrating connection goes back to the pool as
  // an idle one when max_idle allows.
  co_return store;
}

}  // namespace kv::store
