// Thin RAII layer over the SQLite C API: one owner for a connection (sqlite3*) and one for a prepared
// statement (sqlite3_stmt*). Failures are thrown as kv::Error carrying the engine's own error text,
// so that callers can embed it in their messages ("迁移 v3 失败: duplicate column name: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kv::store {

class Statement;

// An open connection to one database file. Move-only; closing happens in the destructor.
class Connection {
 public:
  // Opens (and creates when missing) the file at `path` for reading and writing. Throws kv::Error
  // with the engine's text when that fails.
  static Connection open(const std::string& path);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement; throws kv::Error with the engine's text.
  Statement prepare(std::string_view sql);
  // Prepares and runs one statement to its end, discarding any rows it returns.
  void execute(std::string_view sql);

  // The engine's message for the latest failure on this connection.
  std::string last_error() const;
  sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The type the engine reports for one column of the current row.
enum class ColumnType { integer, real, text, blob, null };

// One prepared statement on a connection. It must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1". Each throws kv::Error with the engine's text.
  void bind_text(int index, std::string_view value);
  void bind_int64(int index, int64_t value);
  void bind_null(int index);
  void bind_optional_text(int index, const std::optional<std::string>& value);

  // Advances to the next row: true with a row, false at the end; throws kv::Error on failure.
  bool step();

  // Columns of the current row, numbered from 0.
  ColumnType column_type(int index) const;
  int64_t column_int64(int index) const;
  std::string column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace kv::store
