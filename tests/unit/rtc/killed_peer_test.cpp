// A node-datachannel peer killed in the middle of a transfer, on 127.0.0.1. Its own target: the
// connection ends only when SCTP gives up, minutes later, beyond the usual test timeout.
#include "scenarios.hpp"

using namespace rtctest;

namespace {

struct RtcKilledPeer : ::testing::Test {
  void SetUp() override { quiet_logs(); }
};

}  // namespace

// A killed peer sends no word: webrtcbin 1.22 keeps the connection "connected" (no ICE consent
// checks) until SCTP gives up its retransmissions, about 240 s later here. The pending wait ends
// at its stall limit before that; then the channel closes and the connection fails.
TEST_F(RtcKilledPeer, FailsTheConnectionInMinutes) {
  remote_end({"kill", true, rtc::default_stall_limit, 45s, 360s}, "ndc");
}
