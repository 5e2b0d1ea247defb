/*
 * Checks that os_error::message and os_error::text describe known errno values and unknown
 * numbers, negative ones included. It also checks that the text for an unknown number stays
 * correct while eight threads ask at the same time.
 */
#include "os_error/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OsError, DescriptionAndNumber) {
  struct Case {
    int code;
    std::string message;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ECONNREFUSED, "Connection refused"},
      {4242, "Unknown error 4242"},
      {-1, "Unknown error -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_error::message(c.code), c.message);
    EXPECT_EQ(os_error::text(c.code), c.message + " (os error " + std::to_string(c.code) + ")");
  }
}

// Unknown numbers are the ones a shared strerror buffer would mix up between threads.
TEST(OsError, ThreadsGetTheirOwnTexts) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20000; ++i) {
        // Thread ranges start 100000 apart and hold 20000 codes each, so no two threads use the
        // same code and a text taken from another thread shows as a mismatch.
        int code = 5000 + t * 100000 + i;
        if (os_error::message(code) != "Unknown error " + std::to_string(code)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
