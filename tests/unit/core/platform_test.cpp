// What the operating system tells about processes: their start time is the same from every
// reader and for the whole life of the process (temporaries of a live writer are told apart from
// a dead one's by it).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.hpp"

namespace {

// Field 22 of /proc/PID/stat, read the plain way (the test's own command name has no spaces).
uint64_t starttime_field(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  return std::stoull(fields.at(22 - 3));
}

TEST(Platform, StartTimeIsTheProcessesStartAndDoesNotChangeWithItsMemory) {
  const auto own = kv::os::own_start_time();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, starttime_field(getpid()));
  // A large mapping changes the virtual size (the field after the start time), not the start.
  void* big = mmap(nullptr, 256u << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  EXPECT_EQ(kv::os::process_start_time(static_cast<uint64_t>(getpid())), own);
  munmap(big, 256u << 20);

  // Another process, read from here, started no earlier than this one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const auto theirs = kv::os::process_start_time(static_cast<uint64_t>(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_GE(*theirs, *own);
  EXPECT_EQ(kv::os::process_start_time(999999999), std::nullopt);
}

}  // namespace
