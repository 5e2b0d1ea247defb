// Task and chunk records of the local store: one row per download task in `tasks`, one row per
// fetched chunk in `chunks`. The download engine writes both while a download runs; the `tasks`
// command reads the most recent task rows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace kv::store {

// Values of the `status` column of `tasks`. The store itself accepts any text.
namespace TaskStatus {
inline constexpr std::string_view running = "running";  // chunks are still missing
inline constexpr std::string_view done = "done";        // every chunk present, bundle written
}  // namespace TaskStatus

// One row of `tasks`, fields in column order.
struct TaskRow {
  std::string id;                     // task id (primary key)
  std::string release_id;             // the release downloaded
  std::string app;                    // the app's name from the manifest
  std::string version;                // the release's version
  int64_t total_size = 0;             // total size of the release in bytes
  int64_t total_chunks = 0;           // number of chunks of the release
  int64_t got_chunks = 0;             // chunks present and verified when the row was written
  std::string status;                 // TaskStatus::running or TaskStatus::done
  std::optional<std::string> sha256;  // the bundle's SHA-256 digest as the manifest gives it
  std::optional<std::string> source;  // where the bundle came from (the download engine writes none)
  int64_t created_at = 0;             // ms since the UNIX epoch of the first write
  int64_t updated_at = 0;             // ms since the UNIX epoch of the latest write

  bool operator==(const TaskRow&) const = default;
};

// One row of `chunks`, fields in column order; (task_id, idx) is the key.
struct ChunkRow {
  std::string task_id;                 // the `id` of the task the chunk belongs to
  int64_t idx = 0;                     // the chunk's index in the manifest
  std::string sha256;                  // the chunk's SHA-256 digest as the manifest gives it
  int64_t size = 0;                    // the chunk's length in bytes
  std::optional<std::string> peer_id;  // the delivering peer, when one is known
  std::string status;                  // always "got"
  std::optional<int64_t> fetched_at;   // ms since the UNIX epoch when the chunk was recorded

  bool operator==(const ChunkRow&) const = default;
};

// Inserts the task, or for an existing id replaces got_chunks, status, sha256, source and updated_at
// only. Error: "upsert task 失败: {}" (or the pool's error unchanged).
awaitable<void> upsert_task(const Store& store, TaskRow row);

// Records one fetched chunk with status "got" and the current time; for an existing (task, index)
// replaces peer_id and fetched_at, keeping the first sha256 and size. Error: "mark_chunk 失败: {}".
awaitable<void> mark_chunk(const Store& store, std::string task_id, uint64_t index, std::string sha256,
                           uint64_t size, std::optional<std::string> peer_id);

// One fetched chunk, as mark_chunk records it.
struct ChunkMark {
  std::string task_id;
  uint64_t index = 0;
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> peer_id;
};

// mark_chunk for every entry of `marks`, then upsert_task of `row`, in one transaction: either all
// of them are recorded or none. The download engine records its progress this way, so that a batch
// of chunks costs one commit. Errors: those of mark_chunk and upsert_task, or the engine's text
// when the transaction cannot begin or commit.
awaitable<void> record_progress(const Store& store, std::vector<ChunkMark> marks, TaskRow row);

// The most recently updated tasks first, at most `limit` (a negative limit lists every row). Columns
// of an unexpected type read as the field's default (empty text, 0, absent). Errors: "list_tasks
// 失败: {}" when the query cannot start, the engine's text alone when fetching a row fails.
awaitable<std::vector<TaskRow>> list_tasks(const Store& store, int64_t limit);

}  // namespace kv::store
