// The one whole-file reader: only regular files, never a wait on a FIFO or a device, a bound that
// holds even when the metadata says nothing, and a caller's buffer reused without leftovers.
#include "core/file_io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "test_dir.hpp"
#include "test_scale.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = kvtest::fresh_temp_dir("kv-file-io-");
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(tmp_ / name, std::ios::binary) << bytes;
    return tmp_ / name;
  }
  fs::path fifo(const std::string& name) {
    const fs::path p = tmp_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  fs::path tmp_;
};

// Runs `read` on a thread of its own. Should it still wait after a few seconds (an open that waits
// for a FIFO's writer), a writer is opened and closed to release it, and the test fails.
template <class F>
auto bounded(const fs::path& maybe_fifo, F read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(kvtest::scaled(std::chrono::seconds(5))) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << maybe_fifo << " waits";
    const int w = ::open(maybe_fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  return done.get();
}

std::string error_of_whole_read(const fs::path& p) {
  try {
    read_whole_file(p);
  } catch (const Error& e) {
    return e.one_line();
  }
  return "<read>";
}

TEST_F(FileIoTest, ReadsRegularFilesOnlyAndNeverWaits) {
  const auto file = write("file", "contents");
  fs::create_symlink(file, tmp_ / "link");
  fs::create_directories(tmp_ / "dir");
  const auto pipe = fifo("pipe");
  fs::create_symlink(pipe, tmp_ / "link-to-pipe");
  fs::create_symlink("/dev/zero", tmp_ / "zero");  // would never end
  fs::create_symlink("/dev/null", tmp_ / "null");  // would read as an empty file

  struct Case {
    fs::path path;
    bool readable;
    std::string whole_error;
  };
  const std::vector<Case> cases = {
      {file, true, ""},
      {tmp_ / "link", true, ""},  // a link to a regular file is that file
      {tmp_ / "dir", false, "Is a directory (os error 21)"},
      {pipe, false, "Invalid argument (os error 22)"},
      {tmp_ / "link-to-pipe", false, "Invalid argument (os error 22)"},
      {tmp_ / "zero", false, "Invalid argument (os error 22)"},
      {tmp_ / "null", false, "Invalid argument (os error 22)"},
      {tmp_ / "absent", false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Bytes out(100, 0xEE);
    const bool ok = bounded(c.path, [&] { return read_file_into(c.path, out); });
    EXPECT_EQ(ok, c.readable) << c.path;
    if (ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), "contents") << c.path;
      EXPECT_EQ(read_whole_file(c.path), "contents");
    } else {
      EXPECT_TRUE(out.empty()) << c.path;  // a failed read leaves nothing of the old contents
      EXPECT_EQ(bounded(c.path, [&] { return error_of_whole_read(c.path); }), c.whole_error) << c.path;
    }
  }
}

TEST_F(FileIoTest, LimitAndExpectedSizeRefuseFilesBeforeTheyAreRead) {
  const std::string ten(10, 'x');
  const auto p = write("ten", ten);
  Bytes out;
  EXPECT_TRUE(read_file_into(p, out, std::nullopt, nullptr, 10));
  EXPECT_EQ(out.size(), 10u);
  EXPECT_FALSE(read_file_into(p, out, std::nullopt, nullptr, 9));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(read_file_into(p, out, 10));
  EXPECT_FALSE(read_file_into(p, out, 11));
  EXPECT_FALSE(read_file_into(p, out, 10, nullptr, 9));

  // A regular file whose metadata gives no size (0): the limit holds while it is read, and
  // without one it is read to its end.
  const fs::path status = "/proc/self/status";
  ASSERT_EQ(fs::file_size(status), 0u);
  EXPECT_FALSE(read_file_into(status, out, std::nullopt, nullptr, 16));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(read_file_into(status, out));
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "Name:");
}

// The read that must not wait: a file in memory is read, refusals are the same as the plain read's,
// and a file whose pages are not in memory is left to a read that may wait.
TEST_F(FileIoTest, ReadNowReadsOnlyWhatIsInMemory) {
  const auto file = write("file", "contents");
  const auto pipe = fifo("pipe");
  fs::create_directories(tmp_ / "dir");
  const auto big = write("big", std::string(1000, 'x'));
  Bytes out;
  ASSERT_EQ(read_file_now(file, out), ReadNow::done);  // just written: in the page cache
  EXPECT_EQ(std::string(out.begin(), out.end()), "contents");
  for (const auto& p : {pipe, tmp_ / "dir"}) {
    out.assign(10, 0xEE);
    EXPECT_EQ(bounded(p, [&] { return read_file_now(p, out); }), ReadNow::failed) << p;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(read_file_now(big, out, nullptr, 999), ReadNow::failed);
  EXPECT_NE(read_file_now(tmp_ / "absent", out), ReadNow::done);

  // Flushed and dropped from the page cache: the bytes are on the device only.
  const auto cold = write("cold", std::string(256 * 1024, 'c'));
  const int fd = ::open(cold.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  EXPECT_EQ(read_file_now(cold, out), ReadNow::would_block);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(read_file_into(cold, out));  // the plain read fetches it (and caches it)
  EXPECT_EQ(out.size(), 256u * 1024);
  EXPECT_EQ(read_file_now(cold, out), ReadNow::done);
  EXPECT_EQ(out.size(), 256u * 1024);
}

// Storage handed in, by the caller or by `acquire`, is overwritten, and ends at the file's length:
// nothing of what it held before is left in it, whichever way it is bigger or smaller.
TEST_F(FileIoTest, ReusedStorageEndsWithExactlyTheFile) {
  std::string big(300 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  const auto large = write("large", big);
  const auto small = write("small", "abc");
  const auto empty = write("empty", "");

  Bytes out(1 << 20, 0xEE);
  ASSERT_TRUE(read_file_into(small, out));
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
  ASSERT_TRUE(read_file_into(large, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
  ASSERT_TRUE(read_file_into(empty, out));
  EXPECT_TRUE(out.empty());

  // A supplier of storage full of old bytes, as a pool hands out scratch buffers.
  auto stale = [](size_t n) { return Bytes(n + 17, 0xEE); };
  Bytes fresh;
  ASSERT_TRUE(read_file_into(large, fresh, std::nullopt, +stale));
  EXPECT_EQ(std::string(fresh.begin(), fresh.end()), big);
  Bytes other;
  ASSERT_TRUE(read_file_into(small, other, std::nullopt, +stale));
  EXPECT_EQ(other, (Bytes{'a', 'b', 'c'}));
}

// A write whose temporary was taken away while it wrote (removed, or another file put under its
// name, by anything that does not honour the writer's lock) fails with both paths and the step,
// and puts nothing under the final name: neither a bare errno nor a stranger's file in place.
TEST_F(FileIoTest, AWriteThatLostItsTemporarySaysSoAndPutsNothingInPlace) {
  struct Row {
    const char* what;
    bool replaced;
  };
  for (const Row& r : {Row{"removed", false}, Row{"replaced by another file", true}}) {
    SCOPED_TRACE(r.what);
    const fs::path final_path = tmp_ / "000001.part";
    std::optional<PendingOutput> out(std::in_place, tmp_, "000001.part", /*durable=*/true);
    const fs::path temp = out->temp_path();
    const Bytes bytes{1, 2, 3};
    out->write(bytes);
    fs::remove(temp);
    if (r.replaced) write(temp.filename().native(), "stranger");
    try {
      out->commit(final_path);
      ADD_FAILURE() << "committed";
    } catch (const Error& e) {
      ASSERT_EQ(e.chain().size(), 2u) << e.one_line();
      EXPECT_EQ(e.chain()[0], "改名临时文件失败: " + temp.string() + " -> " + final_path.string());
      EXPECT_EQ(e.chain()[1], "临时文件已被移除或替换");
    }
    out.reset();
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_EQ(fs::exists(temp), r.replaced);  // a stranger's file is not this writer's to remove
    if (r.replaced) {
      EXPECT_EQ(read_whole_file(temp), "stranger");
    }
    fs::remove(temp);
  }
}

}  // namespace
}  // namespace kv
