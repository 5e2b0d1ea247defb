// Test harness for lib/rtc: one of our peer connections wired to an independent peer
// (tests/interop/rtc_peer.mjs: node-datachannel or Chromium) over stdin/stdout signalling, every
// event of both sides in one queue, a loopback-only network namespace, and coturn.
#pragma once

#include <rtc/webrtc.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Relative: bench/rtc_throughput has only this directory on its path.
#include "../../test_scale.hpp"
#include "../../test_wait.hpp"

extern char** environ;

namespace rtctest {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// ---- processes ----

inline pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd = -1,
                   const char* dir = nullptr, char** env = environ) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rv = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rv != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rv));
  return pid;
}

// Waits up to `grace` (for a quiet machine: scaled) for the child, then kills it.
inline int reap(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  auto end = std::chrono::steady_clock::now() + kvtest::scaled(grace);
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// ---- loopback-only network namespace ----

enum class Netns { inside, child_passed, child_failed, unavailable };

// Outside the namespace: runs this very test again in a child process inside a fresh
// loopback-only network namespace and reports how it ended. Inside: `inside`.
inline Netns run_in_netns() {
  if (std::getenv("KV_RTC_IN_NETNS")) return Netns::inside;
  pid_t probe = spawn({"unshare", "-n", "true"}, -1, -1);
  int st = reap(probe, 10s);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Netns::unavailable;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Netns::unavailable;
  exe[n] = 0;
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.emplace_back("KV_RTC_IN_NETNS=1");
  // The child waits on this process's time scale, whatever the load is when it starts.
  if (!std::getenv("KV_TEST_SCALE"))
    envs.emplace_back("KV_TEST_SCALE=" + std::to_string(kvtest::time_scale()));
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = spawn({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", exe, filter},
                      -1, -1, -1, nullptr, envp.data());
  st = reap(child, 240s);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? Netns::child_passed : Netns::child_failed;
}

// ASSERT_* cannot be used in a coroutine (it returns): fail and co_return instead.
#define CO_ASSERT(cond)                     \
  do {                                      \
    if (!(cond)) {                          \
      ADD_FAILURE() << "assertion: " #cond; \
      co_return;                            \
    }                                       \
  } while (0)

#define KV_RUN_IN_NETNS()                                                                       \
  do {                                                                                          \
    switch (::rtctest::run_in_netns()) {                                                        \
      case ::rtctest::Netns::inside:                                                            \
        break;                                                                                  \
      case ::rtctest::Netns::child_passed:                                                      \
        return;                                                                                 \
      case ::rtctest::Netns::child_failed:                                                      \
        FAIL() << "the test failed inside its network namespace";                               \
      case ::rtctest::Netns::unavailable:                                                       \
        GTEST_SKIP() << "unshare -n is not permitted here: no loopback-only network namespace"; \
    }                                                                                           \
  } while (0)

inline bool tcp_port_open(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// coturn on 127.0.0.1:3478 (inside the test's namespace, so the port is ours), relaying to
// loopback peers. Stopped by its pid.
class Coturn {
 public:
  explicit Coturn(const std::vector<std::string>& auth) {
    char tmpl[] = "/tmp/kv-rtc-coturn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=3478",
                                     "--allow-loopback-peers",
                                     "--realm=kevantor-test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + dir_ + "/turnserver.pid",
                                     "--min-port=49152",
                                     "--max-port=49352"};
    args.insert(args.end(), auth.begin(), auth.end());
    int log = open((dir_ + "/coturn.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(args, -1, log, log);
    close(log);
    const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
    while (!tcp_port_open(3478) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    if (!tcp_port_open(3478)) throw std::runtime_error("coturn does not listen on 127.0.0.1:3478");
  }
  ~Coturn() {
    kill(pid_, SIGTERM);
    reap(pid_, 3s);
    if (std::getenv("KV_RTC_TRACE")) {
      std::string show = "cat '" + dir_ + "/coturn.log' >&2";
      if (std::system(show.c_str()) != 0) {
      }
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// ---- events ----

struct Event {
  std::string src;   // "rtc" (our side) or "js" (the other peer)
  std::string kind;  // rtc: channel, open, closed, text, binary, candidate, gathered, state; js: its "ev"
  std::string data;  // message bytes, state name
  json::object js;
  std::optional<rtc::IceCandidate> candidate;
  std::shared_ptr<rtc::DataChannel> channel;
};

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// The other peer: node tests/interop/rtc_peer.mjs <stack>; its events go into `queue`.
class JsRtcPeer {
 public:
  JsRtcPeer(asio::any_io_executor ex, const std::string& stack, std::shared_ptr<Queue> queue)
      : queue_(std::move(queue)), out_(std::make_shared<asio::posix::stream_descriptor>(ex)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn({"node", std::string(KV_INTEROP_DIR) + "/rtc_peer.mjs", stack}, in[0], out[1], -1,
                 KV_INTEROP_DIR);
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_->assign(out[0]);
  }
  ~JsRtcPeer() {
    if (in_fd_ >= 0) close(in_fd_);
    kill(pid_, SIGCONT);  // a peer a test froze must see its input end
    reap(pid_, 10s);
  }

  // SIGSTOP freezes the peer (its sockets stay open, nothing is acknowledged), SIGCONT resumes it.
  void signal(int sig) { kill(pid_, sig); }

  // Reads the peer's lines into the queue until its output ends. The queue and the pipe are the
  // coroutine's own: a line already read may still be delivered after this peer is gone.
  asio::awaitable<void> pump() { return pump_lines(queue_, out_); }

  static asio::awaitable<void> pump_lines(std::shared_ptr<Queue> queue,
                                          std::shared_ptr<asio::posix::stream_descriptor> out) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*out, buf, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      Event e{"js", "", "", json::parse(line).as_object(), std::nullopt, nullptr};
      e.kind = std::string(e.js.at("ev").as_string());
      queue->try_send(boost::system::error_code{}, std::move(e));
    }
  }

  void send(const json::object& cmd) {
    std::string line = json::serialize(cmd) + "\n";
    std::lock_guard l(mu_);
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(in_fd_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("cannot write to the js peer");
      done += static_cast<size_t>(n);
    }
  }
  void stop_output() { out_->close(); }

 private:
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<asio::posix::stream_descriptor> out_;
  std::mutex mu_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
};

// Our peer connection and the js peer, signalled through the harness.
class Session {
 public:
  // `host_addresses`: gather on what the Api finds on the host; otherwise on 127.0.0.1 only (the
  // tests outside a namespace must stay on loopback).
  Session(asio::any_io_executor ex, const std::string& stack, rtc::ApiOptions options = {},
          bool host_addresses = false)
      : ex_(ex),
        queue_(std::make_shared<Queue>(ex, 100000)),
        api_(ex, host_addresses || !options.local_addresses.empty() ? options : with_loopback(options)),
        js_(ex, stack, queue_) {}

  static rtc::ApiOptions with_loopback(rtc::ApiOptions o) {
    o.local_addresses = {"127.0.0.1"};
    return o;
  }

  asio::awaitable<void> start(rtc::Configuration config = {}) {
    asio::co_spawn(ex_, js_.pump(), asio::detached);
    co_await expect("js", "ready", 60s);
    pc = co_await api_.create_peer_connection(std::move(config));
    auto q = queue_;
    pc->on_local_candidate([q](std::optional<rtc::IceCandidate> c) {
      Event e{"rtc", c ? "candidate" : "gathered"};
      e.candidate = std::move(c);
      q->try_send(boost::system::error_code{}, std::move(e));
    });
    pc->on_data_channel([q](std::shared_ptr<rtc::DataChannel> ch) {
      wire(q, ch);
      Event e{"rtc", "channel"};
      e.channel = std::move(ch);
      q->try_send(boost::system::error_code{}, std::move(e));
    });
    pc->on_state_change([q](rtc::PeerConnectionState s) {
      Event e{"rtc", "state", std::string(rtc::to_string(s))};
      q->try_send(boost::system::error_code{}, std::move(e));
    });
  }

  static void wire(std::shared_ptr<Queue> q, const std::shared_ptr<rtc::DataChannel>& ch) {
    auto put = [q](const char* kind, std::string data) {
      Event e{"rtc", kind, std::move(data)};
      q->try_send(boost::system::error_code{}, std::move(e));
    };
    ch->on_open([put] { put("open", ""); });
    ch->on_close([put] { put("closed", ""); });
    ch->on_text([put](std::string t) { put("text", std::move(t)); });
    ch->on_binary([put](std::vector<std::uint8_t> b) { put("binary", std::string(b.begin(), b.end())); });
  }

  // Our side answers the js peer's offer; returns once the channel is open on both sides.
  asio::awaitable<void> connect_as_answerer() {
    js_.send({{"op", "offer"}});
    co_await until_open();
  }

  // Our side offers and creates the channel; returns once it is open on both sides.
  asio::awaitable<void> connect_as_offerer() {
    dc = pc->create_data_channel("kevantor-chunks");
    wire(queue_, dc);
    auto offer = co_await pc->create_offer();
    co_await pc->set_local_description(offer);
    js_.send({{"op", "description"}, {"type", "offer"}, {"sdp", offer.sdp}});
    co_await until_open();
  }

  // The two sides report their opens in either order (within 30 s, scaled).
  asio::awaitable<void> until_open() {
    auto end = std::chrono::steady_clock::now() + kvtest::scaled(30s);
    while (!(dc && (rtc_open_ || dc->is_open()) && js_open_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("the data channel did not open on both sides");
      Event e = co_await next_within(left);
      if (e.src == "rtc" && e.kind == "channel" && !dc)
        dc = e.channel;
      else if (e.src == "rtc" && e.kind == "open")
        rtc_open_ = true;
      else if (e.src == "js" && e.kind == "open")
        js_open_ = true;
      else
        skipped.push_back(std::move(e));
    }
  }

  // The next event that is not signalling (signalling is applied here on the way), within `limit`
  // (for a quiet machine: scaled).
  asio::awaitable<Event> next(std::chrono::milliseconds limit) {
    co_return co_await next_within(kvtest::scaled(limit));
  }

  // Skips events until one of `src`/`kind` arrives (state changes and messages of other kinds
  // are recorded in `skipped`), within `limit` (scaled).
  asio::awaitable<Event> expect(const std::string& src, const std::string& kind,
                                std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + kvtest::scaled(limit);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("no " + src + " " + kind + " event in time");
      Event e = co_await next_within(left);
      if (e.src == src && e.kind == kind) co_return e;
      skipped.push_back(std::move(e));
    }
  }

  void js(const json::object& cmd) { js_.send(cmd); }
  void signal_js(int sig) { js_.signal(sig); }
  const rtc::Api& api() const { return api_; }

  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;
  std::vector<rtc::IceCandidate> local_candidates;
  std::vector<Event> skipped;
  bool gathered = false;
  // false: remote descriptions and candidates are applied and offers answered locally, but nothing
  // goes back to the js peer (our side then stays in ICE checking).
  bool reply_to_peer = true;

 private:
  // next() with `limit` as given.
  asio::awaitable<Event> next_within(std::chrono::milliseconds limit) {
    for (;;) {
      auto r = co_await kvtest::receive_within(*queue_, limit);
      if (!r.item) throw std::runtime_error("no event within " + std::to_string(limit.count()) + " ms");
      Event e = std::move(*r.item);
      if (std::getenv("KV_RTC_TRACE"))  // a trace of both sides' events, for debugging
        std::fprintf(stderr, "event %s %s %.200s\n", e.src.c_str(), e.kind.c_str(),
                     e.candidate    ? e.candidate->candidate.c_str()
                     : e.js.empty() ? e.data.substr(0, 60).c_str()
                                    : json::serialize(e.js).c_str());
      if (co_await handle_signalling(e)) continue;
      if (e.src == "js" && e.kind == "error")
        throw std::runtime_error("js peer: " + std::string(e.js.at("message").as_string()));
      co_return e;
    }
  }

  asio::awaitable<bool> handle_signalling(Event& e) {
    if (e.src == "rtc" && e.kind == "candidate") {
      local_candidates.push_back(*e.candidate);
      if (reply_to_peer)
        js_.send({{"op", "candidate"},
                  {"candidate", e.candidate->candidate},
                  {"sdpMid", *e.candidate->sdp_mid},
                  {"sdpMLineIndex", *e.candidate->sdp_mline_index}});
      co_return true;
    }
    if (e.src == "rtc" && e.kind == "gathered") {
      gathered = true;
      co_return true;
    }
    if (e.src == "js" && e.kind == "description") {
      auto type = e.js.at("type").as_string() == "offer" ? rtc::SdpType::offer : rtc::SdpType::answer;
      co_await pc->set_remote_description(
          rtc::SessionDescription::parse(type, std::string(e.js.at("sdp").as_string())));
      for (auto& c : pending_) pc->add_ice_candidate(c);
      pending_.clear();
      remote_set_ = true;
      if (type == rtc::SdpType::offer) {
        auto answer = co_await pc->create_answer();
        co_await pc->set_local_description(answer);
        if (reply_to_peer) js_.send({{"op", "description"}, {"type", "answer"}, {"sdp", answer.sdp}});
      }
      co_return true;
    }
    if (e.src == "js" && e.kind == "candidate") {
      rtc::IceCandidate c;
      c.candidate = std::string(e.js.at("candidate").as_string());
      if (auto* m = e.js.if_contains("sdpMid"); m && m->is_string()) c.sdp_mid = std::string(m->as_string());
      if (auto* i = e.js.if_contains("sdpMLineIndex"); i && i->is_int64())
        c.sdp_mline_index = static_cast<std::uint16_t>(i->as_int64());
      if (remote_set_)
        pc->add_ice_candidate(c);
      else
        pending_.push_back(std::move(c));
      co_return true;
    }
    co_return false;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Queue> queue_;
  rtc::Api api_;
  JsRtcPeer js_;
  std::vector<rtc::IceCandidate> pending_;
  bool remote_set_ = false;
  bool rtc_open_ = false, js_open_ = false;
};

// Runs `body` on a two-thread io_context (callbacks and the test run on different threads) and
// fails the test when it throws or does not end within `limit` (scaled).
template <class Body>
void run(Body body, std::chrono::seconds limit = 120s) {
  const auto bound = kvtest::scaled(limit);
  asio::io_context io;
  std::promise<std::exception_ptr> done;
  auto fut = done.get_future();
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { done.set_value(e); });
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  if (fut.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the test did not end within " << bound.count() << " ms";
    io.stop();
  } else if (auto e = fut.get()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "exception: " << x.what();
    }
  }
  t1.join();
  t2.join();
}

// Log lines of the layer during the tests: errors are printed, the rest dropped.
inline void quiet_logs() {
  static const bool trace = std::getenv("KV_RTC_TRACE") != nullptr;
  rtc::set_log_handler(
      [](rtc::LogLevel l, std::string_view target, std::string_view text) {
        if (l <= rtc::LogLevel::warn || trace)
          std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(text.size()),
                       text.data());
      },
      trace ? rtc::LogLevel::trace : rtc::LogLevel::warn);
}

// Deterministic message content: message i of size n.
inline std::string pattern(std::size_t i, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t j = 0; j < n; ++j) s[j] = static_cast<char>('a' + (i * 7 + j) % 26);
  return s;
}

inline std::string binary_pattern(std::size_t i, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t j = 0; j < n; ++j) s[j] = static_cast<char>((i * 31 + j * 7) & 255);
  return s;
}

inline std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
  }
  return out;
}

}  // namespace rtctest
