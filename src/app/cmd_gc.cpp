// gc: remove cache release directories and finished bundles older than the given days, or with
// --dry-run only say what the retention periods and the data directory are.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/gc.hpp"
#include "appdata/paths.hpp"
#include "core/text.hpp"

namespace kv::app {

awaitable<void> cmd_gc(bool dry_run, uint64_t cache_days, uint64_t download_days) {
  ensure_data_dirs();
  const GcPolicy policy{cache_days, download_days};
  if (dry_run) {
    print(fmt::format("dry-run：缓存保留 {} 天 / 成品保留 {} 天（本轮不删除）", policy.cache_days,
                      policy.download_days));
    print("数据目录: " + data_dir().native());
    co_return;
  }
  const GcReport report = collect_garbage(data_dir(), {}, policy);
  const double mib = static_cast<double>(report.bytes_freed) / 1048576.0;
  print(fmt::format("GC 完成：清理缓存目录 {} 个 / 成品 {} 个 / 释放 {} MB", report.cache_dirs_removed,
                    report.downloads_removed, text::format_fixed2(mib)));
}

}  // namespace kv::app
