#include "appdata/download_temp.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".download-";
constexpr std::string_view kTempSuffix = ".tmp";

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
  return std::string(kTempPrefix) + std::to_string(os::current_pid()) + "-" +
         std::to_string(os::own_start_time().value_or(0)) + "-" + std::to_string(random) +
         std::string(kTempSuffix);
}

namespace {

// The pid and (in the newer form) the start time a temporary bundle file is named by.
struct TempName {
  uint64_t pid;
  std::optional<uint64_t> start;
};

std::optional<TempName> parse_temp_name(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() ||
      name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return std::nullopt;
  std::string_view middle =
      name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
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

}  // namespace

bool is_download_temp(std::string_view file_name) {
  return parse_temp_name(file_name).has_value();
}

std::optional<uint64_t> remove_if_stale_download_temp(const fs::path& entry) {
  if (!is_stale_download_temp(entry.filename().native())) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(fs::file_size(entry, ec));
  if (ec) size = 0;
  if (!fs::remove(entry, ec) || ec) return std::nullopt;
  return size;
}

bool is_stale_download_temp(std::string_view name) {
  const auto temp = parse_temp_name(name);
  if (!temp) return false;
  // This process's own pid: its outputs carry its start time; any other file is a predecessor's.
  if (temp->pid == os::current_pid()) return !temp->start || *temp->start != os::own_start_time().value_or(0);
  if (!os::process_exists(temp->pid)) return true;
  if (temp->start && *temp->start != 0) {
    const auto live = os::process_start_time(temp->pid);
    if (live && *live != *temp->start) return true;
  }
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
    if (auto size = remove_if_stale_download_temp(entry))
      freed = *size > UINT64_MAX - freed ? UINT64_MAX : freed + *size;
  return freed;
}

}  // namespace kv::app
