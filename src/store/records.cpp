/*
 * Task and chunk records are written and read here. Each call takes one pooled connection with
 * acquire_conn and runs its SQL through rt::spawn_blocking on the store's blocking executor. The
 * coroutine frame holds the ConnGuard and the arguments while it is suspended, so the lambdas
 * capture them by pointer or reference. Single writes run in autocommit mode, while
 * record_progress puts its chunk marks and the task row in one transaction.
 */
#include "store/records.hpp"

#include <chrono>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace kv::store {

namespace {

// On a repeated id only got_chunks, status, sha256, source and updated_at change; release_id, app,
// version, both sizes and created_at keep the values of the first insert.
constexpr std::string_view kUpsertTask =
    "INSERT INTO tasks (id,release_id,app,version,total_size,total_chunks,got_chunks,status,sha256,source,"
    "created_at,updated_at)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
    "             ON CONFLICT(id) DO UPDATE SET got_chunks=excluded.got_chunks,status=excluded.status,"
    "sha256=excluded.sha256,source=excluded.source,updated_at=excluded.updated_at";

// A chunk is always stored as 'got'; a repeated (task_id, idx) keeps its first sha256 and size and
// replaces only peer_id and fetched_at.
constexpr std::string_view kMarkChunk =
    "INSERT INTO chunks (task_id,idx,sha256,size,peer_id,status,fetched_at)\n"
    "             VALUES (?1,?2,?3,?4,?5,'got',?6)\n"
    "             ON CONFLICT(task_id,idx) DO UPDATE SET status='got',peer_id=excluded.peer_id,"
    "fetched_at=excluded.fetched_at";

// Newest first by updated_at, at most ?1 rows (SQLite treats a negative limit as no limit); this
// column order fixes the indices 0 to 11 read in list_tasks.
constexpr std::string_view kListTasks =
    "SELECT id,release_id,app,version,total_size,total_chunks,got_chunks,status,sha256,source,created_at,"
    "updated_at\n"
    "                 FROM tasks ORDER BY updated_at DESC LIMIT ?1";

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Lenient column readers: a column of another type reads as the default.
std::string text_or_empty(const Statement& st, int i) {
  return st.column_type(i) == ColumnType::text ? st.column_text(i) : std::string();
}
// A NULL or REAL value reads as 0, so a stored 3.0 in total_size lists as 0.
int64_t int_or_zero(const Statement& st, int i) {
  return st.column_type(i) == ColumnType::integer ? st.column_int64(i) : 0;
}
std::optional<std::string> text_or_none(const Statement& st, int i) {
  if (st.column_type(i) != ColumnType::text) return std::nullopt;
  return st.column_text(i);
}

// Prepare, bind all twelve parameters and step to completion; a failure in any of these is
// rethrown with the "upsert task" prefix, and the statement is finalized as it leaves scope.
void run_upsert_task(Connection& conn, const TaskRow& row) {
  try {
    Statement st = conn.prepare(kUpsertTask);
    st.bind_text(1, row.id);
    st.bind_text(2, row.release_id);
    st.bind_text(3, row.app);
    st.bind_text(4, row.version);
    st.bind_int64(5, row.total_size);
    st.bind_int64(6, row.total_chunks);
    st.bind_int64(7, row.got_chunks);
    st.bind_text(8, row.status);
    st.bind_optional_text(9, row.sha256);
    st.bind_optional_text(10, row.source);
    st.bind_int64(11, row.created_at);
    st.bind_int64(12, row.updated_at);
    while (st.step()) {
    }
  } catch (const Error& e) {
    throw Error("upsert task 失败: " + e.message());
  }
}

void run_mark_chunk(Connection& conn, const ChunkMark& mark, int64_t fetched_at) {
  try {
    Statement st = conn.prepare(kMarkChunk);
    st.bind_text(1, mark.task_id);
    st.bind_int64(2, static_cast<int64_t>(mark.index));
    st.bind_text(3, mark.sha256);
    st.bind_int64(4, static_cast<int64_t>(mark.size));
    st.bind_optional_text(5, mark.peer_id);
    st.bind_int64(6, fetched_at);
    while (st.step()) {
    }
  } catch (const Error& e) {
    throw Error("mark_chunk 失败: " + e.message());
  }
}

}  // namespace

awaitable<void> upsert_task(const Store& store, TaskRow row) {
  ConnGuard guard = co_await acquire_conn(store.pool);
  // The lambda runs on another thread while this coroutine stays suspended, so the guard's
  // connection and `row` outlive it; the guard returns the connection to the pool only after the
  // co_await.
  auto upsert = [conn = &guard.conn(), &row] { run_upsert_task(*conn, row); };
  co_await rt::spawn_blocking(store.pool->blocking(), std::move(upsert));
}

awaitable<void> mark_chunk(const Store& store, std::string task_id, uint64_t index, std::string sha256,
                           uint64_t size, std::optional<std::string> peer_id) {
  ConnGuard guard = co_await acquire_conn(store.pool);
  // Taken after the permit wait, so the time marks when the write starts, not when it was
  // requested.
  const int64_t fetched_at = now_ms();
  ChunkMark m{std::move(task_id), index, std::move(sha256), size, std::move(peer_id)};
  auto mark = [conn = &guard.conn(), &m, fetched_at] { run_mark_chunk(*conn, m, fetched_at); };
  co_await rt::spawn_blocking(store.pool->blocking(), std::move(mark));
}

awaitable<void> record_progress(const Store& store, std::vector<ChunkMark> marks, TaskRow row) {
  ConnGuard guard = co_await acquire_conn(store.pool);
  const int64_t fetched_at = now_ms();
  // BEGIN IMMEDIATE takes the write lock up front, so other writers wait up to the connection's
  // busy_timeout; every mark shares one fetched_at, and the task row commits with them or not at
  // all. With no marks only the upsert runs.
  auto record = [conn = &guard.conn(), &marks, &row, fetched_at] {
    conn->execute("BEGIN IMMEDIATE");
    try {
      for (const auto& m : marks) run_mark_chunk(*conn, m, fetched_at);
      run_upsert_task(*conn, row);
      conn->execute("COMMIT");
    } catch (...) {
      // A failed ROLLBACK is swallowed so that the error which aborted the batch is the one
      // rethrown.
      try {
        conn->execute("ROLLBACK");
      } catch (const Error&) {
      }
      throw;
    }
  };
  co_await rt::spawn_blocking(store.pool->blocking(), std::move(record));
}

awaitable<std::vector<TaskRow>> list_tasks(const Store& store, int64_t limit) {
  ConnGuard guard = co_await acquire_conn(store.pool);
  auto query = [conn = &guard.conn(), limit] {
    // Held in an optional so the statement is built inside the try yet stays alive for the fetch
    // loop after it.
    std::optional<Statement> st;
    try {
      st.emplace(conn->prepare(kListTasks));
      st->bind_int64(1, limit);
    } catch (const Error& e) {
      throw Error("list_tasks 失败: " + e.message());
    }
    std::vector<TaskRow> rows;
    while (st->step()) {  // a failing fetch passes up with the engine's text alone
      TaskRow r;
      r.id = text_or_empty(*st, 0);
      r.release_id = text_or_empty(*st, 1);
      r.app = text_or_empty(*st, 2);
      r.version = text_or_empty(*st, 3);
      r.total_size = int_or_zero(*st, 4);
      r.total_chunks = int_or_zero(*st, 5);
      r.got_chunks = int_or_zero(*st, 6);
      r.status = text_or_empty(*st, 7);
      r.sha256 = text_or_none(*st, 8);
      r.source = text_or_none(*st, 9);
      r.created_at = int_or_zero(*st, 10);
      r.updated_at = int_or_zero(*st, 11);
      rows.push_back(std::move(r));
    }
    return rows;
  };
  co_return co_await rt::spawn_blocking(store.pool->blocking(), std::move(query));
}

}  // namespace kv::store
