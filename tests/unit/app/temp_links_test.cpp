// The sweeps of temporaries meet links: every caller (the bundle output, gc, the WebRTC helper's
// start) goes through the one sweep, which neither opens a directory through a link in its place nor
// removes or follows a link under a temporary's name. Nothing outside the data directory goes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/gc.hpp"
#include "appdata/chunk_cache.hpp"
#include "appdata/download_temp.hpp"
#include "downloader/verify.hpp"
#include "test_dir.hpp"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

std::string dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return std::to_string(child);
}

void write(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(TempLinks, NoSweepGoesThroughALink) {
  const std::string dead = dead_pid();
  const std::string chunk_temp = ".000001.part~" + dead + "-1-2.tmp";
  const std::string bundle_temp = ".download~" + dead + "-1-2.tmp";
  struct Layout {
    fs::path data, outside;
    fs::path cache() const { return data / "cache"; }
    fs::path downloads() const { return data / "downloads"; }
  };
  struct Row {
    const char* what;
    std::string release;                                       // the release the bundle output finishes
    std::function<void(const Layout&)> make;                   // the links (data/ and outside/ exist)
    std::function<std::vector<fs::path>(const Layout&)> kept;  // what no sweep may remove
  };
  const std::vector<Row> rows = {
      {"a release directory linked to a directory elsewhere", "RL",
       [&](const Layout& l) {
         write(l.outside / chunk_temp);
         fs::create_directory_symlink(l.outside, l.cache() / "RL");
       },
       [&](const Layout& l) { return std::vector<fs::path>{l.outside / chunk_temp}; }},
      {"a temporary's name on a link to a file elsewhere", "R",
       [&](const Layout& l) {
         write(l.outside / "chunk");
         write(l.outside / "bundle");
         fs::create_symlink(l.outside / "chunk", l.cache() / "R" / chunk_temp);
         fs::create_symlink(l.outside / "bundle", l.downloads() / bundle_temp);
       },
       [&](const Layout& l) {
         return std::vector<fs::path>{l.outside / "chunk", l.outside / "bundle", l.cache() / "R" / chunk_temp,
                                      l.downloads() / bundle_temp};
       }},
      {"a temporary's name on a link to a directory elsewhere", "R",
       [&](const Layout& l) {
         write(l.outside / chunk_temp);
         fs::create_directory_symlink(l.outside, l.cache() / "R" / (".000002.part~" + dead + "-1-2.tmp"));
       },
       [&](const Layout& l) {
         return std::vector<fs::path>{l.outside / chunk_temp,
                                      l.cache() / "R" / (".000002.part~" + dead + "-1-2.tmp")};
       }},
      {"the downloads directory linked to a directory elsewhere", "R",
       [&](const Layout& l) {
         fs::remove_all(l.downloads());
         write(l.outside / bundle_temp);
         fs::create_directory_symlink(l.outside, l.downloads());
       },
       [&](const Layout& l) { return std::vector<fs::path>{l.outside / bundle_temp}; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path root = kvtest::fresh_temp_dir("kv-temp-links-");
    const Layout l{root / "data", root / "outside"};
    fs::create_directories(l.cache() / "R");
    fs::create_directories(l.downloads());
    fs::create_directories(l.outside);
    r.make(l);
    // Beside the links, a dead writer's temporaries in the data directory's own places: the sweeps
    // did run.
    const std::vector<fs::path> swept = {l.cache() / "R" / (".000003.part~" + dead + "-1-2.tmp"),
                                         l.data / (".config.json~" + dead + "-1-2.tmp")};
    for (const fs::path& p : swept) write(p);

    tracker::Manifest m;
    m.release_id = r.release;
    m.app = "App";
    m.version = "1";
    m.bundle_sha256 = dl::sha256_hex({});
    const ChunkCache cache(l.cache());
    EXPECT_EQ(dl::finish_download(cache, l.downloads(), m).filename(), "App-1.bin");
    remove_stale_cache_temps(cache);
    collect_garbage(l.data, {}, GcPolicy{30, 90});

    for (const fs::path& p : r.kept(l)) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace kv::app
