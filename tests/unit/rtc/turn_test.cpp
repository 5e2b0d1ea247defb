// Relay-only connections through coturn on 127.0.0.1, over TURN/UDP and TURN/TCP, with credentials
// full of characters that must be percent-encoded for webrtcbin. Inside a loopback-only namespace,
// so port 3478 is the test's own.
#include "scenarios.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

using namespace rtctest;

namespace {

// The TURN REST API credential (draft-uberti-behave-turn-rest-00): base64(HMAC-SHA1(secret, user)).
std::string rest_credential(const std::string& secret, const std::string& user) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
       user.size(), mac, &n);
  return base64(std::string(reinterpret_cast<char*>(mac), n));
}

struct TurnCase {
  const char* name;
  const char* transport;
  bool rest;  // static long-term user, or TURN REST API (user name "expiry:name")
};

void PrintTo(const TurnCase& c, std::ostream* os) {
  *os << c.name;
}

struct RtcTurn : ::testing::TestWithParam<TurnCase> {
  void SetUp() override { quiet_logs(); }
};

}  // namespace

TEST_P(RtcTurn, RelayOnlyConnectionCarriesMessages) {
  KV_RUN_IN_NETNS();
  const TurnCase tc = GetParam();
  std::string user, pass;
  std::vector<std::string> auth;
  if (tc.rest) {
    user = std::to_string(std::time(nullptr) + 3600) + ":u:s@r";  // valid for an hour
    pass = rest_credential("kevantor-test-secret", user);
    auth = {"--use-auth-secret", "--static-auth-secret=kevantor-test-secret"};
  } else {
    user = "kv@user";
    pass = "p@ss/w:rd%";
    auth = {"--lt-cred-mech", "--user=" + user + ":" + pass};
  }
  Coturn coturn(auth);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    rtc::Configuration config;
    config.ice_servers.push_back(
        {{std::string("turn:127.0.0.1:3478?transport=") + tc.transport}, user, pass});
    config.ice_transport_policy = rtc::IceTransportPolicy::relay;
    co_await s.start(std::move(config));
    co_await s.connect_as_answerer();
    for (int i = 0; i < 20; ++i) s.dc->send_text(pattern(i, 4000));
    for (int i = 0; i < 20; ++i) {
      auto e = co_await s.expect("rtc", "text", 30s);
      EXPECT_TRUE(e.data == pattern(i, 4000)) << i;
    }
    CO_ASSERT(!s.local_candidates.empty());
    for (const auto& c : s.local_candidates)
      EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
  });
}

INSTANTIATE_TEST_SUITE_P(, RtcTurn,
                         ::testing::Values(TurnCase{"udp_static_user", "udp", false},
                                           TurnCase{"tcp_static_user", "tcp", false},
                                           TurnCase{"udp_rest_user", "udp", true},
                                           TurnCase{"tcp_rest_user", "tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });
