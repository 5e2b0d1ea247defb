#include "core/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kv::os {

namespace fs = std::filesystem;

namespace {

// Field 22 of /proc/<pid>/stat, after the parenthesised command name (which may itself hold spaces
// and parentheses).
std::optional<uint64_t> start_time_from(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // proc(5): "pid (comm) state ppid ..."; the command name may hold spaces and parentheses, so the
  // fields are counted from the last ')'. The start time is field 22: the one after the 19th
  // space that follows the space before field 3 (the state).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 1 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  size_t at = close + 1;  // the space before field 3
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  uint64_t ticks = 0;
  bool any = false;
  for (size_t i = at + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ticks = ticks * 10 + static_cast<uint64_t>(stat[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

uint64_t current_pid() {
  return static_cast<uint64_t>(::getpid());
}

bool process_exists(uint64_t pid) {
  // No process has id 0 or an id beyond pid_t (and kill() would read those as process groups).
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

std::optional<uint64_t> process_start_time(uint64_t pid) {
  return start_time_from("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<uint64_t> own_start_time() {
  static const std::optional<uint64_t> start = start_time_from("/proc/self/stat");
  return start;
}

bool idle_socket_intact(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void start_writeback(int fd, uint64_t offset, uint64_t len) {
  if (len > 0)
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

}  // namespace kv::os
