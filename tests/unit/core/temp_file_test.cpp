// Names of temporary files and the rule that tells a dead writer's leftover from a live writer's.
#include "core/temp_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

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
      {".download-12-34-12345678901234567890.tmp", TempName{"download", 12, 34, TempForm::old_bundle}},
      {".download-12-18446744073709551615.tmp", TempName{"download", 12, std::nullopt, TempForm::old_bundle}},
      {".1234567.part~5-0-00000000000000000000001.tmp", TempName{"1234567.part", 5, 0, TempForm::current}},
      // The older forms still on disk.
      {".download-77-9.tmp", TempName{"download", 77, std::nullopt, TempForm::old_bundle}},
      {".000006.part.123-4567.tmp", TempName{"000006.part", 123, std::nullopt, TempForm::old_beside}},
      {".config.json.77-3000000000.tmp", TempName{"config.json", 77, std::nullopt, TempForm::old_beside}},
      {".identity.proto.1-12345678901234567890.tmp",
       TempName{"identity.proto", 1, std::nullopt, TempForm::old_beside}},
      // One past 2^64 - 1 anywhere, and anything that is not exactly the form: no temporary.
      {".download~12-34-18446744073709551616.tmp", std::nullopt},
      {".download~18446744073709551616-34-1.tmp", std::nullopt},
      {".download-12-34-18446744073709551616.tmp", std::nullopt},
      {".download-12-99999999999999999999.tmp", std::nullopt},
      {".000006.part.123-18446744073709551616.tmp", std::nullopt},
      {".download~1-2.tmp", std::nullopt},
      {".download~1-2-3-4.tmp", std::nullopt},
      {".download~1--3.tmp", std::nullopt},
      {".download~+1-2-3.tmp", std::nullopt},
      {".download~1-2-3.TMP", std::nullopt},
      {".~1-2-3.tmp", std::nullopt},
      {"download~1-2-3.tmp", std::nullopt},
      {".download-1.tmp", std::nullopt},
      {".download-1-2-3-4.tmp", std::nullopt},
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
  // Beside the final name, in its directory, named after it.
  const fs::path beside = temp_path_beside(fs::path("d") / "e" / "000042.part");
  EXPECT_EQ(beside.parent_path(), fs::path("d") / "e");
  EXPECT_EQ(parse_temp_name(beside.filename().native())->target, "000042.part");
  EXPECT_NE(temp_path_beside("x"), temp_path_beside("x"));  // a fresh random part each time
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
      {".download-" + live + "-5.tmp", false},
      {".download-" + live + "-" + str(*other_start) + "-5.tmp", false},
      // Its pid with another start time: the pid was reused, the writer is gone.
      {".000006.part~" + live + "-" + str(*other_start + 1) + "-5.tmp", true},
      {".download-" + live + "-" + str(*other_start + 1) + "-5.tmp", true},
      // A dead pid, in every form.
      {".config.json~" + dead + "-" + str(*other_start) + "-5.tmp", true},
      {".config.json." + dead + "-5.tmp", true},
      {".download-" + dead + "-5.tmp", true},
      {".download-" + dead + "-1-5.tmp", true},
      // This process: what it writes is live; its pid under another start time or in an older form
      // (which it never writes) is a predecessor's.
      {temp_file_name("000006.part", 5), false},
      {".download~" + me + "-" + str(my_start + 1) + "-5.tmp", true},
      {".identity.proto." + me + "-5.tmp", true},
      {".download-" + me + "-5.tmp", true},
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

}  // namespace
}  // namespace kv
