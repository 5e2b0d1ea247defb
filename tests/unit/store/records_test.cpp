// Task and chunk records: upsert and mark semantics, listing order and limits, lenient row mapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "store/records.hpp"
#include "support.hpp"

namespace kv::store {
// Lets gtest print a TaskRow field by field when a comparison fails. Optionals print quoted or as
// none, so an absent value is not mistaken for an empty string.
void PrintTo(const TaskRow& r, std::ostream* os) {
  auto opt = [](const std::optional<std::string>& v) { return v ? '"' + *v + '"' : std::string("none"); };
  *os << "{" << r.id << ", " << r.release_id << ", " << r.app << ", " << r.version << ", " << r.total_size
      << ", " << r.total_chunks << ", " << r.got_chunks << ", " << r.status << ", " << opt(r.sha256) << ", "
      << opt(r.source) << ", " << r.created_at << ", " << r.updated_at << "}";
}

}  // namespace kv::store

namespace kv::store::testing {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

// Every test gets a fresh state.db opened through open_store, so the schema is already migrated.
// store_ is an optional because the Store is only produced in SetUp.
class Records : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    path_ = dir_ / "state.db";
    store_ = run([&] { return open_store(path_, blocking()); });
  }
  // Only id and updated_at vary. The release id is derived from the id ("a" gives "rel-a"),
  // total_size is 10 << 20 = 10485760, the digest is "abc", the source is absent, and created_at
  // is 100.
  TaskRow task(std::string id, int64_t updated_at) {
    return TaskRow{id, "rel-" + id, "app", "1.0",        10 << 20, 10,
                   3,  "running",   "abc", std::nullopt, 100,      updated_at};
  }
  fs::path path_;
  std::optional<Store> store_;
};

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The second upsert reuses id t1. release_id, app, version, total_size, total_chunks and
// created_at stay as first written, while got_chunks, status, sha256, source and updated_at are
// replaced.
TEST_F(Records, UpsertKeepsFirstIdentityFieldsAndReplacesProgress) {
  TaskRow first{"t1", "r1", "app-a", "1.0", 5000, 5, 1, "running", "aa", "mirror", 111, 112};
  run([&] { return upsert_task(*store_, first); });
  EXPECT_EQ(run([&] { return list_tasks(*store_, 20); }), std::vector<TaskRow>{first});

  TaskRow second{"t1", "r2", "app-b", "2.0", 9999, 9, 5, "done", std::nullopt, std::nullopt, 999, 1000};
  run([&] { return upsert_task(*store_, second); });
  TaskRow want = first;
  want.got_chunks = 5;
  want.status = "done";
  want.sha256 = std::nullopt;  // an absent digest clears the stored one
  want.source = std::nullopt;
  want.updated_at = 1000;
  EXPECT_EQ(run([&] { return list_tasks(*store_, 20); }), std::vector<TaskRow>{want});
  // typeof shows that the absent values are stored as SQL NULL, not as empty text.
  EXPECT_EQ(RawDb(path_).rows("SELECT typeof(sha256), typeof(source) FROM tasks"), (Rows{{"null", "null"}}));
}

// now_ms before the call and after it brackets fetched_at, because the store stamps it from the
// wall clock. Re-marking index 7 keeps its digest and size, sets the peer from the new call
// (absent here, so NULL), and moves the time forward.
TEST_F(Records, MarkChunkInsertsThenUpdatesPeerAndTime) {
  const int64_t before = now_ms();
  run([&] { return mark_chunk(*store_, "t1", 7, "d1", 4096, std::string("peerA")); });
  run([&] { return mark_chunk(*store_, "t1", 8, "d2", 100, std::nullopt); });
  RawDb db(path_);
  auto first_time = std::stoll(db.rows("SELECT fetched_at FROM chunks WHERE idx = 7")[0][0]);
  EXPECT_GE(first_time, before);
  EXPECT_LE(first_time, now_ms());

  run([&] { return mark_chunk(*store_, "t1", 7, "other", 1, std::nullopt); });
  EXPECT_EQ(db.rows("SELECT task_id, idx, sha256, size, peer_id, status FROM chunks ORDER BY idx"),
            (Rows{{"t1", "7", "d1", "4096", "NULL", "got"}, {"t1", "8", "d2", "100", "NULL", "got"}}));
  EXPECT_GE(std::stoll(db.rows("SELECT fetched_at FROM chunks WHERE idx = 7")[0][0]), first_time);

  // Indexes and sizes above the signed range are stored as their 64-bit pattern.
  run([&] { return mark_chunk(*store_, "t2", UINT64_MAX, "d", uint64_t{1} << 63, std::string("p")); });
  // UINT64_MAX reads back as -1 and 1 << 63 as INT64_MIN, since the engine stores the signed
  // 64-bit pattern.
  EXPECT_EQ(db.rows("SELECT idx, size, peer_id FROM chunks WHERE task_id = 't2'"),
            (Rows{{"-1", "-9223372036854775808", "p"}}));
}

TEST_F(Records, ListNewestFirstWithinLimit) {
  for (int i = 0; i < 25; ++i) {
    // Written out of order so that insertion order cannot pass for the sort.
    int64_t updated = (i * 7) % 25;
    run([&] { return upsert_task(*store_, task("t" + std::to_string(updated), updated)); });
  }
  auto updated_of = [](const std::vector<TaskRow>& rows) {
    std::vector<int64_t> out;
    for (auto& r : rows) out.push_back(r.updated_at);
    return out;
  };
  std::vector<int64_t> top20;
  for (int64_t u = 24; u >= 5; --u) top20.push_back(u);
  EXPECT_EQ(updated_of(run([&] { return list_tasks(*store_, 20); })), top20);
  // A limit of 0 returns nothing, while -1 returns all 25 rows with no limit applied.
  EXPECT_TRUE(run([&] { return list_tasks(*store_, 0); }).empty());
  EXPECT_EQ(run([&] { return list_tasks(*store_, -1); }).size(), 25u);
  EXPECT_EQ(run([&] { return list_tasks(*store_, 1); })[0].id, "t24");
}

TEST_F(Records, OddColumnTypesMapToDefaults) {
  RawDb(path_).exec(
      "INSERT INTO tasks VALUES (x'00', 'rel', x'6170', 'v', 'not a number', 2.5, 3, 7, x'ab', 'src', 10, "
      "20);"
      "INSERT INTO tasks VALUES ('ok', 1, 'app', 'v', 12, 4, 2, 'done', 42, NULL, '5', 10)");
  // Rows come back by updated_at, newest first, so the row with the blob id (updated_at 20) comes
  // before 'ok' (10).
  auto rows = run([&] { return list_tasks(*store_, 20); });
  ASSERT_EQ(rows.size(), 2u);
  // Blob id and app read as empty; a text size and a real chunk count as 0; a blob digest as absent.
  EXPECT_EQ(rows[0], (TaskRow{"", "rel", "", "v", 0, 0, 3, "7", std::nullopt, "src", 10, 20}));
  // The columns' affinity converts first: '5' is stored as 5, and 1, 7 and 42 as text.
  EXPECT_EQ(rows[1], (TaskRow{"ok", "1", "app", "v", 12, 4, 2, "done", "42", std::nullopt, 5, 10}));
}

TEST_F(Records, StatementFailuresCarryTheirTexts) {
  // Once the tables are renamed, every statement fails. Each error carries the name of its
  // operation followed by the engine's text.
  RawDb(path_).exec("ALTER TABLE tasks RENAME TO old_tasks; ALTER TABLE chunks RENAME TO old_chunks");
  EXPECT_THAT(error_chain([&] { return upsert_task(*store_, task("a", 1)); }),
              ElementsAre("upsert task 失败: no such table: tasks"));
  EXPECT_THAT(error_chain([&] { return mark_chunk(*store_, "a", 0, "d", 1, std::nullopt); }),
              ElementsAre("mark_chunk 失败: no such table: chunks"));
  EXPECT_THAT(error_chain([&] { return list_tasks(*store_, 20); }),
              ElementsAre("list_tasks 失败: no such table: tasks"));

  // A row that cannot be produced fails the whole listing with the engine's text alone.
  RawDb(path_).exec(
      "CREATE VIEW tasks AS SELECT id,release_id,app,version,total_size,total_chunks,got_chunks,status,"
      "sha256,source,created_at, CASE WHEN id = 'bad' THEN json('{') ELSE updated_at END AS updated_at "
      "FROM old_tasks;"
      "INSERT INTO old_tasks VALUES ('good',  'r', 'a', 'v', 1, 1, 1, 's', NULL, NULL, 1, 1);"
      "INSERT INTO old_tasks VALUES ('bad',  'r', 'a', 'v', 1, 1, 1, 's', NULL, NULL, 1, 2)");
  // The view raises an error for the 'bad' row only while rows are being stepped, so the whole
  // listing fails, even though 'good' alone would read fine.
  EXPECT_THAT(error_chain([&] { return list_tasks(*store_, 20); }), ElementsAre("malformed JSON"));
}

TEST_F(Records, ProgressIsRecordedWholeOrNotAtAll) {
  std::vector<ChunkMark> marks{{"t1", 0, "d0", 10, std::nullopt}, {"t1", 1, "d1", 11, std::string("peer")}};
  // The chunk marks and the task row are written together. The failure case below shows that they
  // are committed as one unit.
  run([&] { return record_progress(*store_, marks, task("t1", 5)); });
  RawDb db(path_);
  EXPECT_EQ(db.rows("SELECT idx, sha256, size, peer_id FROM chunks ORDER BY idx"),
            (Rows{{"0", "d0", "10", "NULL"}, {"1", "d1", "11", "peer"}}));
  EXPECT_EQ(run([&] { return list_tasks(*store_, 20); }), std::vector<TaskRow>{task("t1", 5)});

  // The task row cannot be written: the chunk rows of the same batch are not kept either, and the
  // connection goes back to the pool usable.
  db.exec("ALTER TABLE tasks RENAME TO old_tasks");
  std::vector<ChunkMark> more{{"t1", 2, "d2", 12, std::nullopt}};
  EXPECT_THAT(error_chain([&] { return record_progress(*store_, more, task("t1", 6)); }),
              ElementsAre("upsert task 失败: no such table: tasks"));
  // Chunk 2 was rolled back along with the failed task write, so the count stays at 2.
  EXPECT_EQ(db.rows("SELECT count(*) FROM chunks"), (Rows{{"2"}}));
  db.exec("ALTER TABLE old_tasks RENAME TO tasks");
  // The same batch succeeds once the table is back. This shows that the failed attempt left no
  // open transaction on the pooled connection.
  run([&] { return record_progress(*store_, more, task("t1", 7)); });
  EXPECT_EQ(db.rows("SELECT count(*) FROM chunks"), (Rows{{"3"}}));
  EXPECT_EQ(run([&] { return list_tasks(*store_, 20); })[0].updated_at, 7);
}

TEST_F(Records, ConcurrentWritersThroughThePool) {
  // Many writers at once, each on its own pooled connection, contend through the engine's locks.
  run([&]() -> awaitable<void> {
    TaskGroup group(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 40; ++i) {
      // i % 5 sends eight writers to each of t0 to t4, and every i is a distinct chunk index. The
      // result must therefore be 5 task rows and 40 chunk rows, with no write lost under
      // contention.
      group.spawn(workers(), [&, i]() -> awaitable<void> {
        co_await upsert_task(*store_, task("t" + std::to_string(i % 5), i));
        co_await mark_chunk(*store_, "t" + std::to_string(i % 5), i, "d", 1, std::nullopt);
      });
    }
    co_await group.wait();
  });
  EXPECT_EQ(run([&] { return list_tasks(*store_, -1); }).size(), 5u);
  EXPECT_EQ(RawDb(path_).rows("SELECT count(*) FROM chunks"), (Rows{{"40"}}));
}

}  // namespace
}  // namespace kv::store::testing
