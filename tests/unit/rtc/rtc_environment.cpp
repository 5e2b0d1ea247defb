// Built into every test program that uses lib/rtc: once all tests of a run are over,
// rtc::prepare_for_exit waits for GStreamer's tasks and keeps its idle pool threads parked, so that
// no pool thread ends while the process exits (its exit handlers would run against libraries
// already torn down, and LeakSanitizer stops every thread for its final scan). The tests release
// every lib/rtc object they make, which is what that call asks for.
#include <gtest/gtest.h>

#include <rtc/webrtc.hpp>

namespace {

class RtcEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { rtc::prepare_for_exit(); }
};

// GoogleTest owns the environment; registered before main, so gtest_main needs no change.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new RtcEnvironment);

}  // namespace
