// Processes for the tests of the rule that tells a live writer of a temporary from a dead one.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

extern char** environ;

namespace kv::test {

// A running process that is not this one: `sleep`, started for the test and ended by it.
class OtherProcess {
 public:
  OtherProcess() {
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~OtherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  uint64_t pid() const { return static_cast<uint64_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// A pid that no process has now: a child that has ended and been reaped.
inline uint64_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<uint64_t>(child);
}

}  // namespace kv::test
