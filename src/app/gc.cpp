#include "app/gc.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#endif

#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kv::app {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSecondsPerDay = 86'400;
constexpr unsigned kMaxSizeDepth = 9;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A symbolic link, or on Windows any reparse point that stands for another name (junctions, mount
// points): such entries are never followed while sizing.
bool is_link_like(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return true;
#ifdef _WIN32
  const DWORD attrs = GetFileAttributesW(entry.path().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(entry.path().c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparseTagNameSurrogate(data.dwReserved0);
#else
  return false;
#endif
}

// The file name as text, with anything that is not valid Unicode replaced.
std::string name_text(const fs::path& p) {
#ifdef _WIN32
  try {
    const auto u8 = p.filename().u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    return "\xEF\xBF\xBD";
  }
#else
  return text::utf8_lossy(p.filename().native());
#endif
}

// The entries of `dir` in listing order; throws the listing error unchanged. Entries that cannot
// be read are skipped.
std::vector<fs::path> list_dir(const fs::path& dir) { return list_dir_entries(dir); }

bool is_symlink_entry(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

constexpr std::string_view kTempPrefix = ".download-";
constexpr std::string_view kTempSuffix = ".tmp";

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat, after
// the parenthesised command name, which may itself hold spaces and parentheses).
std::optional<uint64_t> process_start(const std::string& pid) {
#ifndef _WIN32
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  uint64_t ticks = 0;
  bool any = false;
  for (size_t i = at + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ticks = ticks * 10 + static_cast<uint64_t>(stat[i] - '0');
    any = true;
  }
  if (any) return ticks;
#else
  (void)pid;
#endif
  return std::nullopt;
}

uint64_t own_start() {
  static const uint64_t start = process_start("self").value_or(0);
  return start;
}

// A decimal number of at most 19 digits.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string download_temp_name(uint64_t random) {
#ifndef _WIN32
  const uint64_t pid = static_cast<uint64_t>(::getpid());
#else
  const uint64_t pid = GetCurrentProcessId();
#endif
  return std::string(kTempPrefix) + std::to_string(pid) + "-" + std::to_string(own_start()) + "-" +
         std::to_string(random) + std::string(kTempSuffix);
}

namespace {

// The pid and (in the newer form) the start time a temporary bundle file is named by.
struct TempName {
  uint64_t pid;
  std::optional<uint64_t> start;
};

std::optional<TempName> parse_temp_name(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return std::nullopt;
  std::string_view middle = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  std::vector<uint64_t> numbers;
  for (;;) {
    const size_t dash = middle.find('-');
    auto n = decimal(middle.substr(0, dash));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dash == std::string_view::npos) break;
    middle.remove_prefix(dash + 1);
  }
  if (numbers.size() == 2) return TempName{numbers[0], std::nullopt};
  if (numbers.size() == 3) return TempName{numbers[0], numbers[1]};
  return std::nullopt;
}

// Removes `entry` when it is a stale temporary bundle file (a regular file, not a link); the bytes
// it held, or nothing when it was kept.
std::optional<uint64_t> remove_if_stale(const fs::path& entry) {
  if (!is_stale_download_temp(entry.filename().native())) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(fs::file_size(entry, ec));
  if (ec) size = 0;
  if (!fs::remove(entry, ec) || ec) return std::nullopt;
  return size;
}

}  // namespace

bool is_stale_download_temp(std::string_view name) {
  const auto temp = parse_temp_name(name);
  if (!temp) return false;
#ifndef _WIN32
  // No process has pid 0 or a pid beyond pid_t (and kill() would read those as process groups).
  if (temp->pid == 0 || temp->pid > static_cast<uint64_t>(INT_MAX)) return true;
  // This process's own pid: its outputs carry its start time; any other file is a predecessor's.
  if (temp->pid == static_cast<uint64_t>(::getpid())) return !temp->start || *temp->start != own_start();
  if (::kill(static_cast<pid_t>(temp->pid), 0) != 0 && errno == ESRCH) return true;
  if (temp->start && *temp->start != 0) {
    const auto live = process_start(std::to_string(temp->pid));
    if (live && *live != *temp->start) return true;
  }
#endif
  return false;
}

uint64_t remove_stale_download_temps(const fs::path& dir) {
  uint64_t freed = 0;
  std::vector<fs::path> names;
  try {
    names = list_dir_entries(dir);
  } catch (const Error&) {
    return 0;
  }
  for (const fs::path& entry : names)
    if (auto size = remove_if_stale(entry)) freed = saturating_add(freed, *size);
  return freed;
}

bool is_older_than_days(const fs::path& path, uint64_t days) {
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return false;
  if (days > std::numeric_limits<uint64_t>::max() / kSecondsPerDay) return false;
  const uint64_t threshold_s = days * kSecondsPerDay;

  const fs::file_time_type now = fs::file_time_type::clock::now();
  if (modified > now) return false;
  // Whole seconds and the rest, so that a threshold beyond what the clock's duration can hold is
  // compared without overflow.
  const auto elapsed = now - modified;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const bool has_fraction = elapsed - whole > fs::file_time_type::duration::zero();
  const auto elapsed_s = static_cast<uint64_t>(whole.count());
  return elapsed_s > threshold_s || (elapsed_s == threshold_s && has_fraction);
}

uint64_t dir_size(const fs::path& path, unsigned depth) {
  if (depth >= kMaxSizeDepth) return 0;
  std::vector<fs::path> names;
  try {
    names = list_dir_entries(path);
  } catch (const Error&) {
    return 0;
  }
  uint64_t total = 0;
  for (const fs::path& name : names) {
    std::error_code entry_ec;
    const fs::directory_entry entry(name, entry_ec);
    if (entry_ec) continue;
    if (is_link_like(entry)) continue;
    std::error_code type_ec;
    const fs::file_status st = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      total = saturating_add(total, dir_size(entry.path(), depth + 1));
    } else if (fs::is_regular_file(st)) {
      std::error_code size_ec;
      const uintmax_t size = entry.file_size(size_ec);
      if (!size_ec) total = saturating_add(total, static_cast<uint64_t>(size));
    }
    // Other kinds (sockets, pipes, devices) occupy no file data.
  }
  return total;
}

GcReport collect_garbage(const fs::path& data_dir, const std::vector<std::string>& keep,
                         const GcPolicy& policy) {
  GcReport report;
  std::error_code ec;

  const fs::path cache = data_dir / "cache";
  if (fs::is_directory(cache, ec)) {
    for (const fs::path& entry : list_dir(cache)) {
      if (!fs::is_directory(entry, ec)) continue;  // files beside the release directories stay
      const std::string name = name_text(entry);
      bool kept = false;
      for (const std::string& k : keep) kept = kept || k == name;
      if (kept) continue;
      if (!is_older_than_days(entry, policy.cache_days)) continue;
      // A link to a directory is removed as a link; the directory behind it frees nothing.
      const uint64_t size = is_symlink_entry(entry) ? 0 : dir_size(entry, 0);
      std::error_code rm_ec;
      fs::remove_all(entry, rm_ec);
      if (rm_ec) continue;
      report.cache_dirs_removed += 1;
      report.bytes_freed = saturating_add(report.bytes_freed, size);
    }
  }

  const fs::path downloads = data_dir / "downloads";
  if (fs::is_directory(downloads, ec)) {
    for (const fs::path& entry : list_dir(downloads)) {
      // A bundle being written is no download yet; one whose writer died is garbage at any age.
      if (parse_temp_name(entry.filename().native())) {
        if (auto size = remove_if_stale(entry)) report.bytes_freed = saturating_add(report.bytes_freed, *size);
        continue;
      }
      if (!fs::is_regular_file(entry, ec)) continue;  // directories in downloads stay
      if (!is_older_than_days(entry, policy.download_days)) continue;
      std::error_code size_ec;
      uint64_t size = is_symlink_entry(entry) ? 0 : static_cast<uint64_t>(fs::file_size(entry, size_ec));
      if (size_ec) size = 0;
      std::error_code rm_ec;
      if (!fs::remove(entry, rm_ec) || rm_ec) continue;
      report.downloads_removed += 1;
      report.bytes_freed = saturating_add(report.bytes_freed, size);
    }
  }
  return report;
}

}  // namespace kv::app
