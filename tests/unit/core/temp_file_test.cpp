// Names of temporary files and the rule that tells a dead writer's leftover from a live writer's.
#include "core/temp_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/platform.hpp"
#include "test_dir.hpp"
#include "unit/core/processes.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string str(uint64_t n) {
  return std::to_string(n);
}

TEST(TempName, ParsesEveryFormOverTheWhole64BitRange) {
  struct Row {
    std::string name;
    std::optional<TempName> want;
  };
  const uint64_t me = os::current_pid();
  const uint64_t my_start = os::own_start_time().value_or(0);
  const std::vector<Row> rows = {
      // What this process writes, for each of its writers.
      {temp_file_name("download", 1), TempName{"download", me, my_start, TempForm::current}},
      {temp_file_name("000006.part", UINT64_MAX), TempName{"000006.part", me, my_start, TempForm::current}},
      {temp_file_name("config.json", 0), TempName{"config.json", me, my_start, TempForm::current}},
      {temp_file_name("identity.proto", 7), TempName{"identity.proto", me, my_start, TempForm::current}},
      // A random part of 20 digits (half of all 64-bit numbers), up to 2^64 - 1 in every field.
      {".download~12-34-12345678901234567890.tmp", TempName{"download", 12, 34, TempForm::current}},
      {".download~18446744073709551615-18446744073709551615-18446744073709551615.tmp",
       TempName{"download", UINT64_MAX, UINT64_MAX, TempForm::current}},
      {".1234567.part~5-0-00000000000000000000001.tmp", TempName{"1234567.part", 5, 0, TempForm::current}},
      // The older form still on disk.
      {".000006.part.123-4567.tmp", TempName{"000006.part", 123, std::nullopt, TempForm::old_beside}},
      {".config.json.77-3000000000.tmp", TempName{"config.json", 77, std::nullopt, TempForm::old_beside}},
      {".identity.proto.1-12345678901234567890.tmp",
       TempName{"identity.proto", 1, std::nullopt, TempForm::old_beside}},
      // One past 2^64 - 1 anywhere, and anything that is not exactly the form: no temporary.
      {".download~12-34-18446744073709551616.tmp", std::nullopt},
      {".download~18446744073709551616-34-1.tmp", std::nullopt},
      {".000006.part.123-18446744073709551616.tmp", std::nullopt},
      {".download~1-2.tmp", std::nullopt},
      {".download~1-2-3-4.tmp", std::nullopt},
      {".download~1--3.tmp", std::nullopt},
      {".download~+1-2-3.tmp", std::nullopt},
      {".download~1-2-3.TMP", std::nullopt},
      {".~1-2-3.tmp", std::nullopt},
      {"download~1-2-3.tmp", std::nullopt},
      // The older bundle form is no temporary any more: it is also a finished bundle's name.
      {".download-77-9.tmp", std::nullopt},
      {".download-12-34-12345678901234567890.tmp", std::nullopt},
      {".download-12-18446744073709551615.tmp", std::nullopt},
      {".download-x.tmp", std::nullopt},
      {".000006.part.1.tmp", std::nullopt},
      {".000006.part.1-2-3.tmp", std::nullopt},
      {"000006.part", std::nullopt},
      {"App-1.0.bin", std::nullopt},
      {"App-1-2.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {"..tmp", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = parse_temp_name(r.name);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (!got) continue;
    EXPECT_EQ(got->target, r.want->target) << r.name;
    EXPECT_EQ(got->pid, r.want->pid) << r.name;
    EXPECT_EQ(got->start, r.want->start) << r.name;
    EXPECT_EQ(got->form, r.want->form) << r.name;
  }
  EXPECT_NE(temp_random(), temp_random());  // a fresh random part each time
}

using test::dead_pid;
using test::OtherProcess;

bool gone(const std::string& name) {
  const auto t = parse_temp_name(name);
  EXPECT_TRUE(t.has_value()) << name;
  return t && writer_is_gone(*t);
}

TEST(TempName, StaleOnlyWhenTheWriterIsGone) {
  OtherProcess other;
  ASSERT_GT(other.pid(), 0u);
  const auto other_start = os::process_start_time(other.pid());
  ASSERT_TRUE(other_start.has_value());
  const std::string live = str(other.pid());
  const std::string dead = str(dead_pid());
  const std::string me = str(os::current_pid());
  const uint64_t my_start = os::own_start_time().value_or(0);

  struct Row {
    std::string name;
    bool stale;
  };
  const std::vector<Row> rows = {
      // A live other writer: its own start time, none known (0), or an older form without one.
      {".000006.part~" + live + "-" + str(*other_start) + "-5.tmp", false},
      {".download~" + live + "-0-5.tmp", false},
      {".000006.part." + live + "-5.tmp", false},
      // Its pid with another start time: the pid was reused, the writer is gone.
      {".000006.part~" + live + "-" + str(*other_start + 1) + "-5.tmp", true},
      // A dead pid, in every form.
      {".config.json~" + dead + "-" + str(*other_start) + "-5.tmp", true},
      {".config.json." + dead + "-5.tmp", true},
      // This process: what it writes is live; its pid under another start time or in an older form
      // (which it never writes) is a predecessor's.
      {temp_file_name("000006.part", 5), false},
      {".download~" + me + "-" + str(my_start + 1) + "-5.tmp", true},
      {".identity.proto." + me + "-5.tmp", true},
      // Ids no process can have.
      {".download~0-0-5.tmp", true},
      {".download~" + str(uint64_t{INT_MAX} + 1) + "-0-5.tmp", true},
  };
  for (const Row& r : rows) EXPECT_EQ(gone(r.name), r.stale) << r.name;
}

TEST(TempName, SweepRemovesOnlyStaleRegularFilesTheFilterAccepts) {
  const fs::path dir = kvtest::fresh_temp_dir("kv-temp-");
  fs::create_directories(dir);
  const auto write = [&](const std::string& name, size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
  };
  const std::string dead = str(dead_pid());
  const std::vector<std::string> stale = {".000006.part~" + dead + "-1-2.tmp",
                                          ".000007.part." + dead + "-2.tmp"};
  const std::vector<std::string> kept = {
      temp_file_name("000006.part", 9),     // this process's, live
      ".config.json~" + dead + "-1-2.tmp",  // stale, but not what the filter takes
      "000006.part",                        // no temporary at all
  };
  for (const auto& n : stale) write(n, 1000);
  for (const auto& n : kept) write(n, 10);
  // A link and a directory under a stale name are never removed (nor followed).
  write("target", 5);
  fs::create_symlink(dir / "target", dir / (".000008.part~" + dead + "-1-2.tmp"));
  fs::create_directory(dir / (".000009.part~" + dead + "-1-2.tmp"));

  const TempFilter chunks = [](const TempName& t) { return t.target.ends_with(".part"); };
  const TempSweep sweep = remove_stale_temps(dir, chunks);
  EXPECT_EQ(sweep.files, 2u);
  EXPECT_EQ(sweep.bytes, 2000u);
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_symlink(dir / (".000008.part~" + dead + "-1-2.tmp")));
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::is_directory(dir / (".000009.part~" + dead + "-1-2.tmp")));

  // A directory that cannot be listed sweeps nothing and fails nothing.
  EXPECT_EQ(remove_stale_temps(dir / "missing", chunks).files, 0u);
  fs::remove_all(dir);
}

// Locks a file the way a writer does (an exclusive open-file-description lock), as a writer in
// another PID namespace would, whatever its name says.
int lock_like_a_writer(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << p;
  return fd;
}

const TempFilter kChunks = [](const TempName& t) { return t.target.ends_with(".part"); };

// The lock decides, not the name: a file whose name says its writer is gone (a pid that is not
// there, as a writer's pid in another namespace is not) stays while a writer holds its lock, and
// goes once the lock is let go. This process's own writer is kept throughout.
TEST(TempSweep, ALockedTemporaryIsNeverRemovedWhateverItsName) {
  const fs::path dir = kvtest::fresh_temp_dir("kv-temp-lock-");
  fs::create_directories(dir);
  const std::string dead = str(dead_pid());
  const fs::path locked = dir / (".000001.part~" + dead + "-1-2.tmp");
  const fs::path unlocked = dir / (".000002.part~" + dead + "-1-2.tmp");
  for (const fs::path& p : {locked, unlocked}) std::ofstream(p) << "xy";
  const int fd = lock_like_a_writer(locked);
  PendingOutput own(dir, "000003.part", /*durable=*/false);

  EXPECT_EQ(remove_stale_temps(dir, kChunks).files, 1u);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(own.temp_path()));

  ::close(fd);  // the writer is gone: the kernel drops its lock
  const TempSweep sweep = remove_stale_temps(dir, kChunks);
  EXPECT_EQ(sweep.files, 1u);
  EXPECT_EQ(sweep.bytes, 2u);
  EXPECT_FALSE(fs::exists(locked));
  own.commit(dir / "000003.part");
  fs::remove_all(dir);
}

// A child process whose standard input and output are pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The next line it writes (without its end); empty once it has ended.
  std::string line() {
    std::string s;
    for (int c; from_ && (c = std::fgetc(from_)) != EOF && c != '\n';) s += static_cast<char>(c);
    return s;
  }
  void say(const std::string& s) {
    EXPECT_EQ(::write(to_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

std::vector<std::string> in_new_pid_namespace(std::vector<std::string> args) {
  args.insert(args.begin(), {"unshare", "-p", "-f", "--mount-proc"});
  return args;
}

bool pid_namespaces_available() {
  Child probe(in_new_pid_namespace({"true"}));
  return probe.wait() == 0;
}

// A writer and a sweep in different PID namespaces, each way round: the writer's pid means nothing
// (or another process) where the sweep runs, and its file is kept all the same; it then lands under
// its final name. A dead writer's temporary beside it shows that the sweep did run there.
TEST(TempSweep, NoPidNamespaceMakesALiveWriterLookGone) {
  if (!pid_namespaces_available())
    GTEST_SKIP() << "unshare -p -f --mount-proc does not run here (it needs root, or CAP_SYS_ADMIN): "
                    "the writer and the sweep cannot be put in PID namespaces of their own";
  struct Row {
    const char* what;
    bool writer_apart, sweep_apart;
  };
  const std::vector<Row> rows = {
      {"writer in a PID namespace of its own, sweep here", true, false},
      {"writer here, sweep in a PID namespace of its own", false, true},
      {"both here", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path dir = kvtest::fresh_temp_dir("kv-temp-ns-");
    fs::create_directories(dir);
    const fs::path dead_writers = dir / (".000002.part~" + str(dead_pid()) + "-1-2.tmp");
    std::ofstream(dead_writers) << "x";

    std::vector<std::string> hold = {KV_TEMP_HOLDER, "hold", dir.native()};
    Child writer(r.writer_apart ? in_new_pid_namespace(hold) : hold);
    const fs::path temp = writer.line();
    ASSERT_TRUE(fs::exists(temp)) << temp;
    if (r.writer_apart) {
      EXPECT_EQ(parse_temp_name(temp.filename().native())->pid, 1u) << temp;
    }

    uint64_t removed = 0;
    if (r.sweep_apart) {
      Child sweep(in_new_pid_namespace({KV_TEMP_HOLDER, "sweep", dir.native()}));
      removed = std::stoull("0" + sweep.line());
      EXPECT_EQ(sweep.wait(), 0);
    } else {
      removed = remove_stale_temps(dir, kChunks).files;
    }
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(fs::exists(dead_writers));
    EXPECT_TRUE(fs::exists(temp)) << temp;

    writer.say("\n");
    EXPECT_EQ(writer.line(), "committed");
    EXPECT_EQ(writer.wait(), 0);
    std::ifstream final_file(dir / "000001.part");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(final_file), {}), "held");
    fs::remove_all(dir);
  }
}

// What the swapping filter below does to the directory being swept, once.
struct Swap {
  fs::path dir, moved, outside;
  bool done = false;
} g_swap;

// A directory swapped for a link to another one while the sweep is at work (between its listing and
// its removals): the sweep goes on in the directory it opened, and nothing behind the link goes.
TEST(TempSweep, ADirectorySwappedForALinkMidSweepSendsNothingThere) {
  const fs::path root = kvtest::fresh_temp_dir("kv-temp-swap-");
  g_swap = Swap{root / "R", root / "R.moved", root / "outside"};
  const std::string dead = str(dead_pid());
  const std::vector<std::string> names = {".000001.part~" + dead + "-1-2.tmp",
                                          ".000002.part." + dead + "-2.tmp"};
  for (const fs::path& d : {g_swap.dir, g_swap.outside}) {
    fs::create_directories(d);
    for (const auto& n : names) std::ofstream(d / n) << "x";
  }
  const TempFilter swapping = [](const TempName& t) {
    if (!g_swap.done) {
      g_swap.done = true;
      fs::rename(g_swap.dir, g_swap.moved);
      fs::create_directory_symlink(g_swap.outside, g_swap.dir);
    }
    return t.target.ends_with(".part");
  };
  EXPECT_EQ(remove_stale_temps(g_swap.dir, swapping).files, 2u);
  EXPECT_TRUE(g_swap.done);
  for (const auto& n : names) {
    EXPECT_FALSE(fs::exists(g_swap.moved / n)) << n;
    EXPECT_TRUE(fs::exists(g_swap.outside / n)) << n;
  }
  // Now that a link stands in its place, the directory is not swept through at all.
  EXPECT_EQ(remove_stale_temps(g_swap.dir, kChunks).files, 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kv
