// kv_test_isolate COMMAND [ARGS...]: runs one test command so that nothing it starts outlives it.
//
// ctest ends a test that overruns its time by killing the one process it started; whatever that
// process had started (a helper, a fake server, a browser) would be left running. Here the command
// runs in a PID namespace of its own, under a small init that reaps every orphan, forwards the usual
// termination signals and, when the command ends, kills whatever is still running in the namespace.
// The init dies with this process (PR_SET_PDEATHSIG), and the kernel then kills the whole namespace,
// so a SIGKILL from ctest ends everything the test started. The namespace gets its own /proc, so
// process ids a test reads from /proc are its own.
//
// Where a PID namespace cannot be made (no CAP_SYS_ADMIN), this process becomes a child subreaper
// instead: orphans of the test are reparented to it and killed when the command ends. That fallback
// cannot act once this process itself is killed.
//
// The command's exit status (or the signal that ended it) is this process's own.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kName = "kv_test_isolate";
const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_target = 0;  // where forwarded signals go

void forward(int sig) {
  const pid_t target = g_target;
  if (target > 0) ::kill(target, sig);
}

void install_forwarding(pid_t target) {
  g_target = target;
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
}

// In a freshly forked child: the signal dispositions and mask the command expects, then exec.
[[noreturn]] void exec_command(char** argv) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", kName, argv[0], std::strerror(errno));
  _exit(127);
}

// Ends this process the way `status` (a wait status) says the command ended.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);  // the command has dumped its own core, if any
    ::signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The ids and names of the processes /proc shows whose parent is `parent` (any, when 0), except
// this process.
std::vector<std::pair<pid_t, std::string>> processes(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || pid <= 0 || pid == self) continue;
    const std::string stat_path = std::string("/proc/") + e->d_name + "/stat";
    std::FILE* f = std::fopen(stat_path.c_str(), "r");
    if (!f) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses, so read from the last ')'.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (parent != 0 && ppid != parent) continue;
    out.emplace_back(static_cast<pid_t>(pid), std::string(open + 1, close));
  }
  ::closedir(d);
  return out;
}

void report_left(const std::vector<std::pair<pid_t, std::string>>& left) {
  if (left.empty()) return;
  std::string names;
  for (const auto& [pid, comm] : left) names += " " + std::to_string(pid) + ":" + comm;
  std::fprintf(stderr, "%s: killing %zu processes the test left running:%s\n", kName, left.size(),
               names.c_str());
}

// Starts the command in a child (`in_child` runs there first), forwards the termination signals to
// it and reaps every child until the command has ended; the command's wait status.
template <class F>
int run_command(char** argv, F in_child) {
  const pid_t cmd = ::fork();
  if (cmd < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", kName, std::strerror(errno));
    _exit(1);
  }
  if (cmd == 0) {
    in_child();
    exec_command(argv);
  }
  install_forwarding(cmd);
  int cmd_status = 0;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == cmd) {
      cmd_status = st;
      break;
    }
  }
  g_target = 0;
  return cmd_status;
}

// The init of the namespace (pid 1): starts the command, reaps everything, and when the command
// has ended kills what is left and reports the command's wait status on `status_fd`.
[[noreturn]] void run_init(char** argv, int alive_fd, int status_fd, bool own_proc) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The outside process may have died before the line above: then its end of the pipe is closed.
  pollfd p{alive_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN))) _exit(1);
  const int cmd_status = run_command(argv, [&] {
    ::close(alive_fd);
    ::close(status_fd);
  });
  if (own_proc) report_left(processes(0));
  ::kill(-1, SIGKILL);  // from pid 1: every other process of the namespace
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  (void)!::write(status_fd, &cmd_status, sizeof cmd_status);
  _exit(0);
}

// The namespace could not be made: a subreaper that kills the command's orphans when it ends.
[[noreturn]] void run_subreaper(char** argv) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int cmd_status = run_command(argv, [] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  // Orphans are reparented here as their parents die; a bounded number of rounds kills them all.
  for (int round = 0; round < 100; ++round) {
    auto left = processes(::getpid());
    if (left.empty()) break;
    if (round == 0) report_left(left);
    for (const auto& entry : left) ::kill(entry.first, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  exit_like(cmd_status);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", kName);
    return 2;
  }
  char** cmd = argv + first;

  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) run_subreaper(cmd);

  int alive[2];
  int status[2];
  if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    std::perror(kName);
    return 1;
  }
  const pid_t init = ::fork();
  if (init < 0) {
    std::perror(kName);
    return 1;
  }
  if (init == 0) {
    ::close(alive[1]);
    ::close(status[0]);
    // Our own /proc, with mounts kept from propagating back to the machine's namespace.
    bool own_proc = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!own_proc)
      std::fprintf(stderr, "%s: cannot mount /proc in the namespace: %s\n", kName, std::strerror(errno));
    run_init(cmd, alive[0], status[1], own_proc);
  }
  ::close(alive[0]);
  ::close(status[1]);
  install_forwarding(init);
  int init_status = 0;
  while (::waitpid(init, &init_status, 0) < 0) {
    if (errno != EINTR) {
      std::perror(kName);
      return 1;
    }
  }
  int cmd_status = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &cmd_status, sizeof cmd_status);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof cmd_status)) exit_like(init_status);
  exit_like(cmd_status);
}
