/*
 * Each wrapper calls SQLite's C API and turns any non-success result into kv::Error through fail,
 * which reads the connection's latest message. Connections and statements are released in their
 * destructors, so a throw leaks no handle.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include "core/error.hpp"

namespace kv::store {

namespace {

// With no handle there is no message to read, so the fixed text is used.
[[noreturn]] void fail(sqlite3* db) {
  throw Error(db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Connection Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX opens the handle in serialized mode, so it may be called from several threads.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle carries the message even when opening failed; it still has to be closed.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // close_v2 lets the handle close later, once any statements still open on it are finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of `sql` is compiled and the rest is ignored, so execute runs one
  // statement per call.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    fail(db_);
  if (!stmt) throw Error("not an SQL statement");  // only white space or a comment
  return Statement(stmt, db_);
}

void Connection::execute(std::string_view sql) {
  Statement st = prepare(sql);
  while (st.step()) {
  }
}

std::string Connection::last_error() const {
  return db_ ? sqlite3_errmsg(db_) : "no connection";
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so `value` may go away right after the call.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail(db_);
}

void Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_);
}

void Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_);
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  if (value) {
    bind_text(index, *value);
  } else {
    bind_null(index);
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, busy or constraint failures included, throws; fail never returns.
  fail(db_);
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // Asked after column_text so the length matches the converted text; a NULL column yields a null
  // pointer and an empty string.
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace kv::store
