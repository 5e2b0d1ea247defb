// The ICE servers' host names never hold an offer: with a resolver that does not answer (DNS
// configured but unreachable), offers complete at once without those servers, the session's
// executor keeps running, and once the lookups answer the next connections use what they found.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_scale.hpp"
#include "webrtc/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A resolver that blocks every lookup until the test opens it; it counts the lookups asked for.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> asked;

  std::optional<std::string> lookup(const std::string& host) {
    std::unique_lock lock(mu);
    asked.push_back(host);
    cv.wait(lock, [&] { return open; });
    if (host == "stun.l.google.com") return "127.0.0.1";
    return std::nullopt;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t lookups() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// lib/rtc's log lines about skipped ICE servers, from any thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

asio::awaitable<void> offer(rtc::Api& api) {
  auto pc = co_await api.create_peer_connection(kv::webrtc::build_ice_config());
  auto channel = pc->create_data_channel("kevantor-chunks");
  auto description = co_await pc->create_offer();
  co_await pc->set_local_description(std::move(description));
}

TEST(IceNames, OffersNeverWaitForALookupAndUseItsAnswerLater) {
  setenv("KEVANTOR_TURN_HOST", "turn.example.org", 1);
  setenv("KEVANTOR_TURN_USER", "u", 1);
  setenv("KEVANTOR_TURN_PASS", "p", 1);
  unsetenv("KEVANTOR_TURN_UDP");
  auto gate = std::make_shared<Gate>();
  auto lines = std::make_shared<Lines>();
  rtc::set_log_handler(
      [lines](rtc::LogLevel, std::string_view, std::string_view text) {
        if (text.starts_with("ICE server skipped")) {
          std::lock_guard lock(lines->mu);
          lines->lines.emplace_back(text);
        }
      },
      rtc::LogLevel::debug);

  asio::io_context io;
  std::atomic<int> ticks{0};
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    rtc::ApiOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.resolver = [gate](const std::string& host) { return gate->lookup(host); };
    rtc::Api api(co_await asio::this_coro::executor, options);
    // The session warms the names at its start; offers follow while every lookup hangs.
    kv::webrtc::look_up_ice_names(api);
    for (int i = 0; i < 3; ++i) co_await offer(api);
    const auto waiting = lines->take();
    EXPECT_EQ(count_with(waiting, "still being looked up: stun:stun.l.google.com:19302"), 3u);
    EXPECT_EQ(count_with(waiting, "still being looked up: stun:stun.cloudflare.com:3478"), 3u);
    EXPECT_EQ(count_with(waiting, "still being looked up: turn:turn.example.org:3478"), 3u);
    EXPECT_GT(ticks.load(), 0) << "the executor did not run while the offers were made";
    // One lookup per name, however many connections asked.
    EXPECT_EQ(gate->lookups(), 3u);

    // Once the lookups answer, later connections use the address found and warn about the names
    // that have none (kept as a failure for a while: not asked again).
    gate->release();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<std::string> after;
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(10s);
         std::chrono::steady_clock::now() < end;) {
      co_await offer(api);
      after = lines->take();
      if (count_with(after, "still being looked up") == 0) break;
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(count_with(after, "still being looked up"), 0u);
    EXPECT_EQ(count_with(after, "stun.l.google.com"), 0u) << "the answered name was not used";
    EXPECT_EQ(count_with(after, "does not resolve to IPv4: stun:stun.cloudflare.com:3478"), 1u);
    EXPECT_EQ(count_with(after, "does not resolve to IPv4: turn:turn.example.org:3478"), 1u);
    EXPECT_EQ(gate->lookups(), 3u);
    done = true;
  };
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!done) {
      ++ticks;
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  asio::co_spawn(io, ticker(), asio::detached);
  io.run_for(kvtest::scaled(60s));
  gate->release();  // whatever happened, no lookup thread stays blocked
  rtc::set_log_handler(nullptr);
  unsetenv("KEVANTOR_TURN_HOST");
  unsetenv("KEVANTOR_TURN_USER");
  unsetenv("KEVANTOR_TURN_PASS");
  ASSERT_TRUE(done) << "the offers did not complete while the lookups hung";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
