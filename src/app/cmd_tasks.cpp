// `tasks`: the most recent download tasks of the local store, as a table.
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace kv::app {

namespace {

// Decimal text of a 128-bit value (the percentage is computed that wide so that no chunk count
// can overflow it).
std::string to_decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

// got × 100 / total, truncated toward zero; 0 when there are no chunks.
std::string percent_text(int64_t got, int64_t total) {
  if (total <= 0) return "0";
  return to_decimal(static_cast<__int128>(got) * 100 / total);
}

std::string row_line(const store::TaskRow& t) {
  using text::pad_left;
  using text::pad_right;
  std::string line = pad_right(t.id, 28);
  line += ' ';
  line += pad_left(std::to_string(t.got_chunks), 4);
  line += '/';
  line += pad_right(std::to_string(t.total_chunks), 4);
  line += pad_left(percent_text(t.got_chunks, t.total_chunks), 3);
  line += "% ";
  line += pad_left(t.status, 10);
  line += ' ';
  line += pad_left(std::to_string(t.total_size / 1048576), 8);
  line += "MB  ";
  line += t.source ? *t.source : std::string("-");
  return line;
}

}  // namespace

awaitable<void> cmd_tasks(rt::Executors ex, int64_t limit) {
  ensure_data_dirs();
  std::optional<store::Store> st;
  try {
    st = co_await store::open_store(state_db_path(), ex.blocking);
  } catch (...) {
    throw to_error(std::current_exception()).context("打开本地存储失败");
  }
  std::vector<store::TaskRow> rows = co_await store::list_tasks(*st, limit);

  if (rows.empty()) print("本地无下载任务");
  print(text::pad_right("ID", 28) + " " + text::pad_left("进度", 12) + " " + text::pad_left("状态", 10) +
        " " + text::pad_left("大小", 8) + "  来源");
  for (const store::TaskRow& t : rows) print(row_line(t));
}

}  // namespace kv::app
