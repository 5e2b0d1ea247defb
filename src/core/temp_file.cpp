#include "core/temp_file.hpp"

#include <charconv>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr char kMark = '~';
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kOldBundlePrefix = ".download-";
constexpr std::string_view kBundleTarget = "download";

// A decimal number in the whole unsigned 64-bit range (a random part has 20 digits about half the
// time); nothing for an empty text, any other character, or a value beyond 2^64 - 1.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// `count` decimal numbers separated by "-", exactly.
std::optional<std::vector<uint64_t>> numbers(std::string_view s, size_t count) {
  std::vector<uint64_t> out;
  for (;;) {
    const size_t dash = s.find('-');
    const auto n = decimal(s.substr(0, dash));
    if (!n || out.size() == count) return std::nullopt;
    out.push_back(*n);
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string temp_file_name(std::string_view target, uint64_t random) {
  std::string name = ".";
  name += target;
  name += kMark;
  name += std::to_string(os::current_pid());
  name += '-';
  name += std::to_string(os::own_start_time().value_or(0));
  name += '-';
  name += std::to_string(random);
  name += kSuffix;
  return name;
}

uint64_t temp_random() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

fs::path temp_path_beside(const fs::path& final_path) {
  return final_path.parent_path() / temp_file_name(final_path.filename().native(), temp_random());
}

std::optional<TempName> parse_temp_name(std::string_view name) {
  if (name.size() <= 1 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  const std::string_view body = name.substr(1, name.size() - 1 - kSuffix.size());

  if (const size_t mark = body.rfind(kMark); mark != std::string_view::npos) {
    // Only the current form carries the mark; a name with it that does not parse is no temporary.
    const auto n = numbers(body.substr(mark + 1), 3);
    if (!n || mark == 0) return std::nullopt;
    return TempName{std::string(body.substr(0, mark)), (*n)[0], (*n)[1], TempForm::current};
  }
  if (name.substr(0, kOldBundlePrefix.size()) == kOldBundlePrefix) {
    const std::string_view rest =
        name.substr(kOldBundlePrefix.size(), name.size() - kOldBundlePrefix.size() - kSuffix.size());
    if (const auto n = numbers(rest, 2))
      return TempName{std::string(kBundleTarget), (*n)[0], std::nullopt, TempForm::old_bundle};
    if (const auto n = numbers(rest, 3))
      return TempName{std::string(kBundleTarget), (*n)[0], (*n)[1], TempForm::old_bundle};
    return std::nullopt;
  }
  const size_t dot = body.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto n = numbers(body.substr(dot + 1), 2);
  if (!n) return std::nullopt;
  return TempName{std::string(body.substr(0, dot)), (*n)[0], std::nullopt, TempForm::old_beside};
}

bool writer_is_gone(const TempName& t) {
  // This process writes the current form only, always with its own start time: any other file
  // under its pid is a predecessor's whose pid was reused.
  if (t.pid == os::current_pid()) return !t.start || *t.start != os::own_start_time().value_or(0);
  if (!os::process_exists(t.pid)) return true;
  if (t.start && *t.start != 0) {
    // A start time that cannot be read now is taken as the writer's: kept rather than lost.
    const auto live = os::process_start_time(t.pid);
    if (live && *live != *t.start) return true;
  }
  return false;
}

std::optional<uint64_t> remove_if_stale_temp(const fs::path& entry, TempFilter wanted) {
  const auto name = parse_temp_name(entry.filename().native());
  if (!name || !wanted(*name) || !writer_is_gone(*name)) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(entry, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(fs::file_size(entry, ec));
  if (ec) size = 0;
  if (!fs::remove(entry, ec) || ec) return std::nullopt;
  return size;
}

TempSweep remove_stale_temps(const fs::path& dir, TempFilter wanted) {
  TempSweep sweep;
  std::vector<fs::path> entries;
  try {
    entries = list_dir_entries(dir);
  } catch (const Error&) {
    return sweep;
  }
  for (const fs::path& entry : entries) {
    if (auto size = remove_if_stale_temp(entry, wanted)) {
      sweep.files += 1;
      sweep.bytes = saturating_add(sweep.bytes, *size);
    }
  }
  return sweep;
}

}  // namespace kv
