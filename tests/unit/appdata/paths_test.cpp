/*
 * Tests the path functions driven by KEVANTOR_P2P_DATA and the file-name sanitiser. A set value is
 * used as written, an empty value means the current directory, and an unset variable means a
 * directory beside the test executable. ensure_data_dirs creates cache/ and downloads/, leaves
 * existing content alone and stops at the first failure. The fixture saves the variable's value
 * before each test and restores it afterwards.
 */
#include "appdata/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "core/error.hpp"
#include "test_dir.hpp"

namespace kv::app {
namespace {

// Each test runs with its own KEVANTOR_P2P_DATA (or none) and restores the previous value.
class DataDirTest : public ::testing::Test {
 protected:
  // The previous value is saved before set_data overwrites it, so that TearDown can put it back.
  void SetUp() override {
    if (const char* v = std::getenv("KEVANTOR_P2P_DATA")) saved_ = v;
    tmp_ = kvtest::fresh_temp_dir("kv-paths-");
    fs::create_directories(tmp_);
    set_data(tmp_ / "data");
  }
  // If the variable was unset before the test, it is unset again rather than left pointing at the
  // deleted directory.
  void TearDown() override {
    if (saved_) {
      ::setenv("KEVANTOR_P2P_DATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("KEVANTOR_P2P_DATA");
    }
    fs::remove_all(tmp_);
  }
  static void set_data(const fs::path& p) { ::setenv("KEVANTOR_P2P_DATA", p.c_str(), 1); }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::optional<std::string> saved_;
  fs::path tmp_;
};

// A relative value such as "d" is neither made absolute nor normalised; each path is just that
// value joined with a fixed name.
TEST_F(DataDirTest, EnvironmentValueIsUsedUnchanged) {
  set_data("d");
  EXPECT_EQ(data_dir(), fs::path("d"));
  EXPECT_EQ(config_path(), fs::path("d") / "config.json");
  EXPECT_EQ(identity_path(), fs::path("d") / "identity.proto");
  EXPECT_EQ(state_db_path(), fs::path("d") / "state.db");
  EXPECT_EQ(cache_dir(), fs::path("d") / "cache");
  EXPECT_EQ(downloads_dir(), fs::path("d") / "downloads");

  // Empty means the current directory: the names stand alone.
  set_data("");
  EXPECT_EQ(config_path(), fs::path("config.json"));
  EXPECT_EQ(cache_dir(), fs::path("cache"));

  // Without the variable the directory sits beside the executable (this test binary).
  ::unsetenv("KEVANTOR_P2P_DATA");
  // The fallback is an absolute path ending in kevantor-p2p-data, and its parent directory holds
  // this test binary, appdata_unit_tests.
  const fs::path d = data_dir();
  EXPECT_EQ(d.filename(), "kevantor-p2p-data");
  EXPECT_TRUE(d.is_absolute());
  EXPECT_TRUE(fs::exists(d.parent_path() / "appdata_unit_tests")) << d;
}

TEST_F(DataDirTest, EnsureDataDirsCreatesTheLayoutAndLeavesAnExistingOneAlone) {
  set_data(tmp_ / "a" / "b" / "data");
  ensure_data_dirs();
  EXPECT_TRUE(fs::is_directory(tmp_ / "a/b/data/cache"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "a/b/data/downloads"));
  write(tmp_ / "a/b/data/cache/r/000000.part", "x");
  ensure_data_dirs();
  EXPECT_TRUE(fs::exists(tmp_ / "a/b/data/cache/r/000000.part"));

  // An empty value is the current directory, which already exists.
  const fs::path cwd = fs::current_path();
  // An empty value resolves against the current directory, so the test switches to tmp_ and
  // switches back afterwards.
  fs::current_path(tmp_);
  set_data("");
  EXPECT_NO_THROW(ensure_data_dirs());
  EXPECT_TRUE(fs::is_directory(tmp_ / "cache"));
  fs::current_path(cwd);
}

TEST_F(DataDirTest, EnsureDataDirsStopsAtTheFirstFailure) {
  // A regular file named cache makes creating that directory fail. downloads/ is then never
  // created, and the error chain holds only the OS error, with no context line added.
  write(tmp_ / "data" / "cache", "not a directory");
  try {
    ensure_data_dirs();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u) << e.one_line();  // the file-system error, no context
    EXPECT_NE(e.message().find("(os error "), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "downloads"));
}

// Both functions must agree on every case. Letters, digits and "_-.@" are kept, and each other
// code point becomes one underscore, so "版本1.0" becomes "__1.0". A name made only of dots has
// every dot replaced, while "..a" stays as it is.
TEST(Sanitize, KeepsSafeCharactersAndReplacesEveryOther) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rel_01-A.b", "rel_01-A.b"},
      {"me@host", "me@host"},
      {"a b/c", "a_b_c"},
      {"版本1.0", "__1.0"},
      {"a\\b:c\td", "a_b_c_d"},
      {"😀", "_"},
      {".", "_"},
      {"..", "__"},
      {"...", "___"},
      {"..a", "..a"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitize_file_name(in), out) << in;
    EXPECT_EQ(to_safe_name(in), out) << in;
  }
}

}  // namespace
}  // namespace kv::app
