// Opening state.db: the schema a new file gets, and which migrations run for each stored version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "store/store.hpp"
#include "support.hpp"

namespace kv::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The schema of a fully migrated file, as the engine keeps it (it drops "IF NOT EXISTS" and appends
// added columns to the table's text).
const std::map<std::string, std::string> kSchema = {
    {"schema_meta", "CREATE TABLE schema_meta (version INTEGER NOT NULL)"},
    {"tasks", R"(CREATE TABLE tasks (
        id           TEXT PRIMARY KEY,
        release_id   TEXT NOT NULL,
        app          TEXT NOT NULL,
        version      TEXT NOT NULL,
        total_size   INTEGER NOT NULL,
        total_chunks INTEGER NOT NULL,
        got_chunks   INTEGER NOT NULL DEFAULT 0,
        status       TEXT NOT NULL,
        sha256       TEXT,
        source       TEXT,
        created_at   INTEGER NOT NULL,
        updated_at   INTEGER NOT NULL
    ))"},
    {"idx_tasks_status", "CREATE INDEX idx_tasks_status ON tasks(status)"},
    {"idx_tasks_release", "CREATE INDEX idx_tasks_release ON tasks(release_id)"},
    {"chunks", R"(CREATE TABLE chunks (
        task_id  TEXT NOT NULL,
        idx      INTEGER NOT NULL,
        sha256   TEXT NOT NULL,
        size     INTEGER NOT NULL,
        peer_id  TEXT,
        status   TEXT NOT NULL,
        fetched_at INTEGER,
        PRIMARY KEY (task_id, idx)
    ))"},
    {"peers", R"(CREATE TABLE peers (
        device_id  TEXT PRIMARY KEY,
        given      INTEGER NOT NULL DEFAULT 0,
        taken      INTEGER NOT NULL DEFAULT 0,
        caps_json  TEXT,
        mode       TEXT,
        last_seen  INTEGER NOT NULL
    ))"},
    {"kv", R"(CREATE TABLE kv (
        k TEXT PRIMARY KEY,
        v TEXT NOT NULL
    ))"},
    {"shops", R"(CREATE TABLE shops (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        template TEXT NOT NULL,
        tags_json TEXT,
        lat REAL,
        lon REAL,
        lng_precision TEXT NOT NULL DEFAULT '100m',
        version TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    ))"},
    {"products", R"(CREATE TABLE products (
        id TEXT PRIMARY KEY,
        shop_id TEXT NOT NULL,
        name TEXT NOT NULL,
        name_norm TEXT NOT NULL,
        price_cents INTEGER NOT NULL,
        stock INTEGER NOT NULL DEFAULT 0,
        tags TEXT NOT NULL DEFAULT '',
        updated_at INTEGER NOT NULL
    , extra_json TEXT NOT NULL DEFAULT '{}', media_json TEXT NOT NULL DEFAULT '[]'))"},
    {"idx_products_shop", "CREATE INDEX idx_products_shop ON products(shop_id)"},
    {"idx_products_norm", "CREATE INDEX idx_products_norm ON products(name_norm)"},
    {"orders", R"(CREATE TABLE orders (
        id TEXT PRIMARY KEY,
        shop_id TEXT NOT NULL,
        items_json TEXT NOT NULL,
        amount_cents INTEGER NOT NULL,
        addr TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL,
        note TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    ))"},
    {"idx_orders_shop_status", "CREATE INDEX idx_orders_shop_status ON orders(shop_id, status)"},
    {"price_suggestions", R"(CREATE TABLE price_suggestions (
        id TEXT PRIMARY KEY,
        shop_id TEXT NOT NULL,
        product_id TEXT NOT NULL,
        product_name TEXT NOT NULL,
        from_cents INTEGER NOT NULL,
        to_cents INTEGER NOT NULL,
        reason TEXT NOT NULL,
        confidence INTEGER NOT NULL,
        status TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    ))"},
    {"idx_ps_shop_status", "CREATE INDEX idx_ps_shop_status ON price_suggestions(shop_id, status)"},
    {"shop_maps", R"(CREATE TABLE shop_maps (
        shop_id TEXT PRIMARY KEY,
        map_json TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    ))"},
};

std::map<std::string, std::string> schema_of(const fs::path& p) {
  RawDb db(p);
  std::map<std::string, std::string> out;
  for (auto& r : db.rows("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL")) out[r[0]] = r[1];
  return out;
}

std::vector<std::vector<std::string>> version_rows(const fs::path& p) {
  return RawDb(p).rows("SELECT version, typeof(version) FROM schema_meta");
}

// Statement texts the engine is asked to run on a connection, in order.
struct Tracer {
  std::vector<std::string> sql;
  explicit Tracer(Connection& c) {
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
          static_cast<Tracer*>(self)->sql.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        this);
  }
};

class OpenStore : public TempDir {
 protected:
  fs::path db_path() { return dir_ / "data" / "state.db"; }
  void open() {
    run([&] { return open_store(db_path(), blocking()); });
  }
  // A file migrated to the latest version, then with its version row replaced by `value` (SQL).
  void make_file_with_version(const std::string& value) {
    open();
    RawDb db(db_path());
    db.exec("DELETE FROM schema_meta");
    db.exec("INSERT INTO schema_meta (version) VALUES (" + value + ")");
  }
};

TEST_F(OpenStore, NewFileGetsTheWholeSchemaAndVersionSix) {
  // Neither the data directory nor the file exists yet.
  Connection conn;
  fs::create_directories(db_path().parent_path());
  conn = Connection::open(db_path().string());
  Tracer trace(conn);
  EXPECT_THAT(run_migrations(conn), ElementsAre(1, 2, 3, 4, 5, 6));
  // create meta, read version, the 17 schema statements in order, clear version, write version.
  ASSERT_EQ(trace.sql.size(), 21u);
  EXPECT_EQ(trace.sql[0], "CREATE TABLE IF NOT EXISTS schema_meta (version INTEGER NOT NULL)");
  EXPECT_EQ(trace.sql[1], "SELECT version FROM schema_meta LIMIT 1");
  EXPECT_EQ(trace.sql[2].substr(0, 35), "CREATE TABLE IF NOT EXISTS tasks (\n");
  EXPECT_EQ(trace.sql[12], "ALTER TABLE products ADD COLUMN extra_json TEXT NOT NULL DEFAULT '{}'");
  EXPECT_EQ(trace.sql[17], "ALTER TABLE products ADD COLUMN media_json TEXT NOT NULL DEFAULT '[]'");
  EXPECT_EQ(trace.sql[19], "DELETE FROM schema_meta");
  EXPECT_EQ(trace.sql[20], "INSERT INTO schema_meta (version) VALUES (?1)");
}

TEST_F(OpenStore, OpenCreatesDirectoryAndFileWithExactSchema) {
  open();
  ASSERT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(schema_of(db_path()), kSchema);
  EXPECT_EQ(version_rows(db_path()), (std::vector<std::vector<std::string>>{{"6", "integer"}}));
}

TEST_F(OpenStore, StoredVersionDecidesWhichMigrationsRun) {
  struct Case {
    std::string name;
    std::string version_sql;  // the stored row(s), "" for a version-6 file as the store left it
    std::vector<uint64_t> applied;
  };
  const std::vector<Case> cases = {
      {"reopen at 6", "", {}},
      {"above latest", "9", {}},
      {"two rows, first counts", "6), (2", {}},
      {"negative", "-1", {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    if (c.version_sql.empty()) {
      open();
    } else {
      make_file_with_version(c.version_sql);
    }
    if (c.applied.size() == 6) {
      // A negative version re-runs everything; drop the columns' table so the ALTERs can succeed.
      RawDb(db_path()).exec("DROP TABLE products");
    }
    Connection conn = Connection::open(db_path().string());
    EXPECT_EQ(run_migrations(conn), c.applied);
    EXPECT_EQ(version_rows(db_path()), (std::vector<std::vector<std::string>>{{"6", "integer"}}));
    EXPECT_EQ(schema_of(db_path()), kSchema);
  }
}

TEST_F(OpenStore, VersionThreeRunsOnlyTheLaterEntries) {
  // Build a genuine version-3 file: the statements of entries 1 to 3 only.
  fs::create_directories(db_path().parent_path());
  {
    RawDb db(db_path());
    for (const Migration& m : migrations()) {
      if (m.version > 3) break;
      for (auto sql : m.statements) db.exec(std::string(sql));
    }
    db.exec("CREATE TABLE schema_meta (version INTEGER NOT NULL)");
    db.exec("INSERT INTO schema_meta VALUES (3)");
  }
  Connection conn = Connection::open(db_path().string());
  EXPECT_THAT(run_migrations(conn), ElementsAre(4, 5, 6));
  EXPECT_EQ(schema_of(db_path()), kSchema);
  EXPECT_EQ(version_rows(db_path()), (std::vector<std::vector<std::string>>{{"6", "integer"}}));
}

TEST_F(OpenStore, NonIntegerVersionCountsAsZeroAndFailsAtTheThirdEntry) {
  for (std::string value : {"'x'", "6.5", "x'06'"}) {
    SCOPED_TRACE(value);
    fs::remove_all(dir_ / "data");
    make_file_with_version(value);
    auto chain = error_chain([&] { return open_store(db_path(), blocking()); });
    EXPECT_THAT(chain, ElementsAre("迁移 v3 失败: duplicate column name: extra_json"));
    // The version row is only rewritten after a complete walk.
    EXPECT_EQ(version_rows(db_path()).size(), 1u);
    EXPECT_NE(version_rows(db_path())[0][1], "integer");
  }
}

TEST_F(OpenStore, OpenFailures) {
  // The parent "directory" is a regular file.
  { std::ofstream(dir_ / "plain") << "x"; }
  auto chain = error_chain([&] { return open_store(dir_ / "plain" / "state.db", blocking()); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "创建数据目录失败");
  EXPECT_THAT(chain[1], ::testing::HasSubstr("(os error "));

  // The path names a directory: the engine cannot open it.
  fs::create_directories(dir_ / "isdir");
  EXPECT_THAT(error_chain([&] { return open_store(dir_ / "isdir", blocking()); }),
              ElementsAre("打开本地库失败: unable to open database file"));

  // A file that is not a database opens, but its first statement fails.
  fs::create_directories(db_path().parent_path());
  { std::ofstream(db_path()) << std::string(4096, 'z'); }
  EXPECT_THAT(error_chain([&] { return open_store(db_path(), blocking()); }),
              ElementsAre("建 schema_meta 失败: file is not a database"));
}

TEST_F(OpenStore, FailureWhileFetchingTheVersionIsTheEngineTextAlone) {
  // A view in place of the table: creating the table is skipped, and reading its row fails.
  fs::create_directories(db_path().parent_path());
  RawDb(db_path()).exec("CREATE VIEW schema_meta AS SELECT json('{') AS version");
  EXPECT_THAT(error_chain([&] { return open_store(db_path(), blocking()); }), ElementsAre("malformed JSON"));
}

TEST_F(OpenStore, WriteVersionFailure) {
  // A trigger that refuses the version insert: the walk completes, the write fails.
  open();
  RawDb(db_path()).exec(
      "CREATE TRIGGER no_version BEFORE INSERT ON schema_meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(error_chain([&] { return open_store(db_path(), blocking()); }),
              ElementsAre("写版本失败: refused"));
  // The clear ran, so the next open starts again from the first entry.
  EXPECT_TRUE(version_rows(db_path()).empty());
}

}  // namespace
}  // namespace kv::store::testing
