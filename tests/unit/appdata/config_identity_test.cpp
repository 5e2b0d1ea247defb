/*
 * Tests the config text format, how load_config chooses its values, how config.json and
 * identity.proto are written, and what happens when those files are bad or a write fails. The
 * DataDir fixture points KEVANTOR_P2P_DATA at a fresh directory, so load_config, save_config and
 * load_or_create_identity all read and write there. The ConfigText tests only call parse_config
 * and render_config, so they touch no files. Write failures are forced in a forked child that has
 * a file-size limit, so the test process itself can write files of any size.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <cstdlib>
#include <fstream>

#include "app/context.hpp"
#include "appdata/paths.hpp"
#include "appdata/secret_file.hpp"
#include "core/error.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kv::app::Config;

// Each test gets a new empty data directory. KEVANTOR_TRACKER is unset so that the built-in
// default tracker shows unless a test sets the variable.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kvtest::fresh_temp_dir("kv-ctx-");
    fs::create_directories(dir_);
    ::setenv("KEVANTOR_P2P_DATA", dir_.c_str(), 1);
    ::unsetenv("KEVANTOR_TRACKER");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The parent directory is not created here: dir_ exists from SetUp, and every name used is a
  // direct child of it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// The cases show that an object needs a string device_id. Surrounding whitespace and unknown
// nested keys are accepted. An array must have exactly four elements. A duplicate key, a token of
// the wrong type, trailing text, a leading BOM or a bare string each make the text fail to decode.
TEST(ConfigText, ParsingRules) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {"{\"device_id\":\"d\"}", true},
      {" \n{\"tracker\":null,\"device_id\":\"d\",\"x\":{\"a\":[1]}}\r\n", true},
      {"[\"d\",\"t\",null,\"A\"]", true},
      {"[\"d\",\"t\",null]", false},
      {"[\"d\",\"t\",null,\"A\",1]", false},
      {"{\"token\":\"t\"}", false},
      {"{\"device_id\":null}", false},
      {"{\"device_id\":\"d\",\"token\":\"a\",\"token\":\"b\"}", false},
      {"{\"device_id\":\"d\",\"token\":5}", false},
      {"{\"device_id\":\"d\"} x", false},
      {"\xEF\xBB\xBF{\"device_id\":\"d\"}", false},
      {"\"d\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::app::parse_config(c.text).has_value(), c.decodes) << c.text;
  // The array form is positional: the second element is read as token, the third as expires_at and
  // the fourth as tracker.
  auto arr = kv::app::parse_config("[\"d\",\"t\",null,\"A\"]");
  EXPECT_EQ(arr->token, "t");
  EXPECT_FALSE(arr->expires_at);
  EXPECT_EQ(arr->tracker, "A");
}

// The rendered form uses two-space indentation, keys in a fixed order, null for an absent token,
// an escaped quote, and non-ASCII text left unescaped; parsing it back gives the same expires_at
// and tracker.
TEST(ConfigText, ExactPrettyForm) {
  Config c{"dev\"1", std::nullopt, "2026-01-01T00:00:00Z", "http://127.0.0.1:1/中"};
  EXPECT_EQ(
      kv::app::render_config(c),
      "{\n  \"device_id\": \"dev\\\"1\",\n  \"token\": null,\n  \"expires_at\": \"2026-01-01T00:00:00Z\",\n"
      "  \"tracker\": \"http://127.0.0.1:1/中\"\n}");
  auto back = kv::app::parse_config(kv::app::render_config(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires_at, c.expires_at);
  EXPECT_EQ(back->tracker, c.tracker);
}

// With no file and no variable, the tracker is the default. The variable overrides the default,
// and a tracker in the file overrides the variable. The device_id passed in replaces the one
// stored in the file, while the file's token is kept.
TEST_F(DataDir, TrackerPrecedence) {
  EXPECT_EQ(kv::app::load_config("me").tracker, std::string(kv::app::kDefaultTracker));
  ::setenv("KEVANTOR_TRACKER", "http://b", 1);
  EXPECT_EQ(kv::app::load_config("me").tracker, "http://b");
  write("config.json", "{\"device_id\":\"other\",\"tracker\":\"http://a\",\"token\":\"t\"}");
  auto c = kv::app::load_config("me");
  EXPECT_EQ(c.tracker, "http://a");
  EXPECT_EQ(c.device_id, "me");
  EXPECT_EQ(c.token, "t");
  write("config.json", "{\"device_id\":\"other\",\"tracker\":null}");
  ::setenv("KEVANTOR_TRACKER", "", 1);
  EXPECT_EQ(kv::app::load_config("me").tracker, "");
  // A device_id that is not a string makes the whole file fail to parse, so no field from it is
  // used, not even the token.
  write("config.json", "{\"device_id\":5,\"token\":\"lost\"}");
  EXPECT_FALSE(kv::app::load_config("me").token);
}

// Only the permission bits are compared, so 0600 means read and write for the owner and nothing
// for anyone else.
TEST_F(DataDir, SavedConfigIsOwnerOnly) {
  kv::app::save_config(Config{"d", "secret", std::nullopt, "http://t"});
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A config.json that is a symbolic link: the link is replaced by the file, its target is neither
// written nor chmod'ed.
TEST_F(DataDir, SavingReplacesALinkInsteadOfFollowingIt) {
  const fs::path target = dir_ / "elsewhere";
  write("elsewhere", "precious");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, dir_ / "config.json");
  kv::app::save_config(Config{"d", "secret", std::nullopt, "http://t"});
  EXPECT_FALSE(fs::is_symlink(dir_ / "config.json"));
  EXPECT_EQ(kv::app::load_config("d").token, "secret");
  EXPECT_EQ(kv::app::read_whole_file(target), "precious");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir_ / "config.json").permissions(), fs::perms(0600));
}

// Runs `body` in a child whose files may grow to `limit` bytes at most (a full disk, as a write
// sees it: EFBIG instead of SIGXFSZ); the child's exit status is what `body` returns.
int with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  // Forking means the size limit and the ignored signal affect only the child; the test process
  // can still write files of any size afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, which save_config reports as
    // an Error, instead of the signal killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    // Exit code 90 marks a failed setrlimit, so it cannot be confused with the 0, 1 or 2 that body
    // returns.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) std::_Exit(90);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal returns 100 plus the signal number, for example 109 for signal 9,
  // so a crash can never look like the success value 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A write that fails part-way (here: after 10 bytes) leaves the old file whole and no other file
// behind; a first identity that cannot be written leaves no file that would later read as corrupt.
TEST_F(DataDir, FailedWritesKeepTheOldFile) {
  // This save runs without a limit, and its bytes are the baseline that the failed save must leave
  // untouched.
  kv::app::save_config(Config{"d", "old-token", std::nullopt, "http://t"});
  const std::string before = kv::app::read_whole_file(dir_ / "config.json");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The child returns 0 only if the save throws with exactly the EFBIG message, 1 if it throws any
  // other error, and 2 if the 10-byte limit still let it succeed.
  EXPECT_EQ(with_file_size_limit(10,
                                 [] {
                                   try {
                                     kv::app::save_config(Config{"d", "new-token", "2030", "http://t"});
                                   } catch (const kv::Error& e) {
                                     return e.message() == "File too large (os error 27)" ? 0 : 1;
                                   }
                                   return 2;
                                 }),
            0);
  // The old content is unchanged and config.json is the only name in the directory, so the failed
  // write left no temporary file beside it.
  EXPECT_EQ(kv::app::read_whole_file(dir_ / "config.json"), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"config.json"});

  EXPECT_EQ(with_file_size_limit(10,
                                 [] {
                                   try {
                                     kv::app::load_or_create_identity();
                                   } catch (const kv::Error& e) {
                                     // A failed first identity write gives an error chain of two
                                     // entries: a context line that starts with the fixed prefix,
                                     // followed by the OS error.
                                     return e.chain().size() == 2 &&
                                                    e.chain()[0].rfind("写入身份文件失败: ", 0) == 0 &&
                                                    e.chain()[1] == "File too large (os error 27)"
                                                ? 0
                                                : 1;
                                   }
                                   return 2;
                                 }),
            0);
  // No partial identity.proto was left behind, so the next call without a limit creates a new
  // identity instead of reading a damaged file.
  EXPECT_EQ(listing(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(kv::app::load_or_create_identity().device_id.size(), 52u);  // created now, not "corrupt"
}

// The second call reads back the file the first call created, so both return the same 52-character
// device_id. The file is 68 bytes long, starts with a fixed four-byte header, and has mode 0600.
TEST_F(DataDir, IdentityIsCreatedOnceAndReloaded) {
  auto a = kv::app::load_or_create_identity();
  auto b = kv::app::load_or_create_identity();
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.device_id.size(), 52u);
  EXPECT_EQ(a.device_id.rfind("12D3KooW", 0), 0u);
  auto bytes = kv::app::read_whole_file(dir_ / "identity.proto");
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "identity.proto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataDir, CorruptIdentityFailsAndIsKept) {
  auto good = [&] {
    kv::app::load_or_create_identity();
    return kv::app::read_whole_file(dir_ / "identity.proto");
  }();
  // Four damaged forms are tried: an empty file, the good file with the low bit of its last byte
  // flipped, the good file with its second byte set to zero, and the first 30 bytes only. Each
  // must fail with the same message and a two-entry chain, and the file must stay exactly as
  // written.
  std::string mismatched = good;
  mismatched[67] ^= 1;
  std::string rsa = good;
  rsa[1] = 0;
  for (const std::string& bad : {std::string(), mismatched, rsa, good.substr(0, 30)}) {
    write("identity.proto", bad);
    try {
      kv::app::load_or_create_identity();
      ADD_FAILURE() << "accepted a corrupt identity";
    } catch (const kv::Error& e) {
      EXPECT_EQ(e.message(), "身份文件损坏");
      EXPECT_EQ(e.chain().size(), 2u);
    }
    EXPECT_EQ(kv::app::read_whole_file(dir_ / "identity.proto"), bad);
  }
}

// A directory in the identity file's place makes the read fail. The message names the full path,
// and the second chain entry is the EISDIR error.
TEST_F(DataDir, UnreadableIdentityNamesThePath) {
  fs::create_directories(dir_ / "identity.proto");
  try {
    kv::app::load_or_create_identity();
    ADD_FAILURE();
  } catch (const kv::Error& e) {
    EXPECT_EQ(e.message(), "读取身份文件失败: " + (dir_ / "identity.proto").string());
    EXPECT_EQ(e.chain()[1], "Is a directory (os error 21)");
  }
}

}  // namespace
