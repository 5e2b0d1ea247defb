// The WebSocket client against an independent server: ws@8 in Node (ws_server.mjs), on loopback,
// over ws:// and wss:// (a test CA trusted through SSL_CERT_FILE). Every test runs its coroutine on
// a three-thread I/O context, so the client's strand is exercised, and fails when the context
// still has work once the coroutine returned (a connection that does not wind down). (No
// SCOPED_TRACE in the coroutines: its trace stack is per thread, and they move between threads.)
#include <rtc/websocket.hpp>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_scale.hpp"

extern char** environ;

namespace rtc::ws {
// Frames as gtest shows them: large payloads by size and first byte only.
std::string show_bytes(std::string_view s) {
  if (s.size() <= 64) return "\"" + std::string(s) + "\"";
  return std::to_string(s.size()) + " bytes starting " + std::to_string(static_cast<unsigned char>(s[0]));
}

void PrintTo(const Frame& f, std::ostream* os) {
  struct {
    std::string b(std::string_view s) const { return show_bytes(s); }
    std::string operator()(const Text& t) const { return "Text " + b(t.text); }
    std::string operator()(const Binary& x) const {
      return "Binary " + b(std::string_view(reinterpret_cast<const char*>(x.data.data()), x.data.size()));
    }
    std::string operator()(const Ping& p) const { return "Ping " + b(p.payload); }
    std::string operator()(const Pong& p) const { return "Pong " + b(p.payload); }
    std::string operator()(const Close& c) const {
      return "Close " + std::to_string(c.code) + " " + b(c.reason);
    }
    std::string operator()(const ReadError& e) const { return "ReadError " + b(e.message); }
    std::string operator()(const EndOfStream&) const { return "EndOfStream"; }
  } show;
  *os << std::visit(show, f);
}
}  // namespace rtc::ws

namespace {

namespace asio = boost::asio;
using namespace rtc::ws;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// ----- the server process ------------------------------------------------------------------------

class NodeServer {
 public:
  NodeServer() {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    const std::string script = std::string(KV_WS_TEST_DIR) + "/ws_server.mjs";
    const char* argv[] = {"node", script.c_str(), KV_NODE_MODULES, nullptr};
    int rv = posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    if (rv != 0) {
      close(out_pipe[0]);
      throw std::runtime_error("cannot start node: " + std::string(strerror(rv)));
    }
    // The first line gives the ports and the CA file, within 30 s, scaled (the certificates are
    // made first).
    std::string line;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    const int wait_ms = static_cast<int>(kvtest::scaled(30s).count());
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, wait_ms) == 1) {
      char buf[512];
      ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    if (line.find('\n') == std::string::npos)
      throw std::runtime_error("the ws server did not start: " + line);
    auto v = boost::json::parse(line).as_object();
    ws_port = static_cast<unsigned>(v.at("ws").as_int64());
    wss_port = static_cast<unsigned>(v.at("wss").as_int64());
    ca_file = std::string(v.at("ca").as_string());
  }
  ~NodeServer() {
    close(in_fd_);  // the server ends when its stdin does; one that hangs is killed
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
         std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(100'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  unsigned ws_port = 0, wss_port = 0;
  std::string ca_file;

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
};

NodeServer* g_server = nullptr;

class WsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_server = new NodeServer();
    setenv("SSL_CERT_FILE", g_server->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
};

std::string url(bool tls, const std::string& path, const std::string& host = "127.0.0.1") {
  return std::string(tls ? "wss://" : "ws://") + host + ":" +
         std::to_string(tls ? g_server->wss_port : g_server->ws_port) + path;
}

// ----- running coroutines ------------------------------------------------------------------------

void run(awaitable<void> body) {
  asio::io_context io;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  std::vector<std::thread> pool;
  const auto limit = kvtest::scaled(60s);
  for (int i = 0; i < 3; ++i) pool.emplace_back([&io, limit] { io.run_for(limit); });
  for (auto& t : pool) t.join();
  ASSERT_TRUE(done) << "the test did not finish within " << limit.count() << " ms";
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(io.stopped()) << "work was left on the I/O context after the test returned";
}

awaitable<Connection> open(std::string target) {
  auto result = co_await connect(target);
  if (auto* f = std::get_if<Failure>(&result))
    throw std::runtime_error("connect " + target + ": " + f->message);
  if (auto* r = std::get_if<HandshakeRefused>(&result))
    throw std::runtime_error("connect " + target + ": refused with " + std::to_string(r->status));
  co_return std::move(std::get<Connection>(result));
}

// The next frame within 10 s (scaled).
awaitable<Frame> next(Reader& reader) {
  auto frame = co_await reader.next_frame(kvtest::scaled(10s));
  if (!frame)
    throw std::runtime_error("no frame within " + std::to_string(kvtest::scaled(10s).count()) + " ms");
  co_return std::move(*frame);
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

void send_ok(const std::optional<Failure>& f, const std::string& what) {
  if (f) throw std::runtime_error(what + " failed: " + f->message);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  return v;
}

Frame text(std::string s) {
  return Text{std::move(s)};
}
Frame binary(std::vector<uint8_t> v) {
  return Binary{std::move(v)};
}

// ----- texts -------------------------------------------------------------------------------------

TEST(WsText, StatusLinesAndLossyBodies) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(101), "101 Switching Protocols");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no", "no"},
      {"", ""},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "h\xC3\xA9 \xF0\x9F\x98\x80"},  // é and an emoji stay
      {"no\xFF!", "no" + R + "!"},
      {"a\xE2\x82", "a" + R},                        // a cut 3-byte sequence: one replacement
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // cut sequence, then a whole one
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},          // a surrogate is no sequence: each byte replaced
      {"\xC0\xAF", R + R},                  // an overlong form likewise
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80x", R + "x"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(utf8_lossy(in), want) << "input of " << in.size() << " bytes";
}

// ----- connecting --------------------------------------------------------------------------------

enum class Outcome { open, refused, failed };

struct ConnectCase {
  std::string name;
  std::string url;
  Outcome outcome;
  std::string greeting;                  // open: the server's first frame
  unsigned status = 0;                   // refused
  std::string body;                      // refused: body_text()
  std::vector<std::string> error_parts;  // failed: the texts the error contains
  std::chrono::milliseconds timeout = kConnectTimeout;
};

awaitable<void> connect_cases() {
  auto ex = co_await asio::this_coro::executor;
  // A port nobody listens on, and a listener that accepts TCP but never answers.
  asio::ip::tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const std::string ws_port = std::to_string(g_server->ws_port),
                    wss_port = std::to_string(g_server->wss_port);

  const std::vector<ConnectCase> cases = {
      {"ws with a query", url(false, "/hello?x=1&y=a%20b"), Outcome::open,
       "url:/hello?x=1&y=a%20b host:127.0.0.1:" + ws_port},
      {"wss by host name", url(true, "/hello", "localhost"), Outcome::open,
       "url:/hello host:localhost:" + wss_port},
      {"refused with a body", url(false, "/refuse403"), Outcome::refused, "", 403, "no"},
      {"refused over TLS", url(true, "/refuse403", "localhost"), Outcome::refused, "", 403, "no"},
      {"refused without a body", url(false, "/refuse599"), Outcome::refused, "", 599, ""},
      {"refused with a body that is not UTF-8", url(false, "/refuse-bytes"), Outcome::refused, "", 400,
       "no\xEF\xBF\xBD!"},
      {"101 with a wrong accept key",
       url(false, "/bad-accept"),
       Outcome::failed,
       "",
       0,
       "",
       {"WebSocket handshake with 127.0.0.1:" + ws_port + " failed: "}},
      {"connection refused",
       "ws://127.0.0.1:" + closed_port + "/",
       Outcome::failed,
       "",
       0,
       "",
       {"cannot connect to 127.0.0.1:" + closed_port + ": Connection refused (os error 111)"}},
      {"certificate for another name",
       url(true, "/hello"),
       Outcome::failed,
       "",
       0,
       "",
       {"TLS handshake with 127.0.0.1:" + wss_port + " failed: ", "(IP address mismatch)"}},
      {"TLS to a plain server",
       "wss://localhost:" + ws_port + "/",
       Outcome::failed,
       "",
       0,
       "",
       {"TLS handshake with localhost:" + ws_port + " failed: "}},
      {"no answer to the handshake",
       "ws://127.0.0.1:" + silent_port + "/",
       Outcome::failed,
       "",
       0,
       "",
       {"WebSocket handshake with 127.0.0.1:" + silent_port + " failed: timed out"},
       300ms},
      {"http scheme",
       "http://127.0.0.1:" + ws_port + "/",
       Outcome::failed,
       "",
       0,
       "",
       {"invalid URL: the scheme must be ws or wss"}},
      {"malformed URL", "ws://exa mple/", Outcome::failed, "", 0, "", {"invalid URL: "}},
      {"port out of range",
       "ws://127.0.0.1:99999/",
       Outcome::failed,
       "",
       0,
       "",
       {"invalid URL: invalid port"}},
  };
  for (const auto& c : cases) {
    ConnectOptions options;
    options.timeout = c.timeout;
    auto result = co_await connect(c.url, options);
    switch (c.outcome) {
      case Outcome::open: {
        auto* conn = std::get_if<Connection>(&result);
        if (!conn) {
          ADD_FAILURE() << c.name << ": not connected: "
                        << (std::holds_alternative<Failure>(result) ? std::get<Failure>(result).message
                                                                    : "refused");
          break;
        }
        Frame greeting = co_await next(conn->reader);
        EXPECT_EQ(greeting, text(c.greeting)) << c.name;
        break;
      }
      case Outcome::refused: {
        auto* refused = std::get_if<HandshakeRefused>(&result);
        if (!refused) {
          ADD_FAILURE() << c.name << ": not refused";
          break;
        }
        EXPECT_EQ(refused->status, c.status) << c.name;
        EXPECT_EQ(refused->body_text(), c.body) << c.name;
        break;
      }
      case Outcome::failed: {
        auto* failure = std::get_if<Failure>(&result);
        if (!failure) {
          ADD_FAILURE() << c.name << ": did not fail";
          break;
        }
        for (const auto& part : c.error_parts)
          EXPECT_NE(failure->message.find(part), std::string::npos) << c.name << ": " << failure->message;
        break;
      }
    }
  }
}

TEST_F(WsClient, ConnectOpensRefusesOrFails) {
  run(connect_cases());
}

// ----- frames both ways --------------------------------------------------------------------------

enum class Send { text, binary, ping, pong };

struct Step {
  std::string name;
  Send kind;
  std::string payload;        // text, ping and pong payloads
  std::vector<uint8_t> data;  // binary payloads
  std::vector<Frame> expect;  // the frames that come back, in order
  bool refused = false;       // the send itself fails (and the connection stays usable)
};

awaitable<void> exchange(bool tls) {
  auto [writer, reader] = co_await open(url(tls, "/echo", "localhost"));
  const auto ten_mib = pattern(10u << 20);
  std::vector<Step> steps = {
      {"text", Send::text, "hello", {}, {text("hello")}},
      {"empty text", Send::text, "", {}, {text("")}},
      {"UTF-8 text", Send::text, "h\xC3\xA9llo \xE2\x9C\x93", {}, {text("h\xC3\xA9llo \xE2\x9C\x93")}},
      {"binary", Send::binary, "", {0, 1, 2, 255}, {binary({0, 1, 2, 255})}},
      {"empty binary", Send::binary, "", {}, {binary({})}},
      // ws answers a ping with a pong before it reports it.
      {"our ping", Send::ping, "p1", {}, {Pong{"p1"}, text("got-ping:p1")}},
      {"our unsolicited pong", Send::pong, "p3", {}, {text("got-pong:p3")}},
      // The client answers the server's ping by itself and still reports it.
      {"server ping", Send::text, "ping-me:p2", {}, {Ping{"p2"}, text("got-pong:p2")}},
      {"server pong", Send::text, "pong-me:p4", {}, {Pong{"p4"}}},
      {"10 MiB each way", Send::binary, "", ten_mib, {binary(ten_mib)}},
      {"the largest message", Send::text, "big:16777216", {}, {binary(std::vector<uint8_t>(16u << 20, 7))}},
      {"too large to send", Send::binary, "", std::vector<uint8_t>((16u << 20) + 1), {}, true},
      {"still open", Send::text, "after", {}, {text("after")}},
  };
  for (const auto& s : steps) {
    std::optional<Failure> failure;
    switch (s.kind) {
      case Send::text:
        failure = co_await writer.send_text(s.payload);
        break;
      case Send::binary:
        failure = co_await writer.send_binary(s.data);
        break;
      case Send::ping:
        failure = co_await writer.send_ping(s.payload);
        break;
      case Send::pong:
        failure = co_await writer.send_pong(s.payload);
        break;
    }
    EXPECT_EQ(failure.has_value(), s.refused) << s.name << ": " << (failure ? failure->message : "sent");
    for (const auto& want : s.expect) {
      Frame got = co_await next(reader);
      EXPECT_EQ(got, want) << s.name;
    }
  }
}

class WsScheme : public WsClient, public ::testing::WithParamInterface<bool> {};

TEST_P(WsScheme, FramesBothWays) {
  run(exchange(GetParam()));
}

// ----- reads and sends at the same time ----------------------------------------------------------

awaitable<std::optional<Failure>> send_after(Writer& writer, std::chrono::milliseconds delay,
                                             std::string text) {
  co_await sleep_for(delay);
  co_return co_await writer.send_text(text);
}

// One sender: `count` numbered texts, with a 1 MiB binary in the middle when `with_binary`.
awaitable<void> send_series(Writer& writer, int id, int count, bool with_binary) {
  for (int i = 0; i < count; ++i) {
    send_ok(co_await writer.send_text("s" + std::to_string(id) + ":" + std::to_string(i)), "series");
    if (with_binary && i == count / 2) send_ok(co_await writer.send_binary(pattern(1u << 20)), "binary");
  }
}

// Runs `body` on a strand of its own, as the awaitable operators' || needs on a multi-threaded
// context (the connection gets its own strand as well).
template <class T>
awaitable<T> on_strand(awaitable<T> body) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(body), use_awaitable);
}

// wait_ready() raced against a timer of `d` (from a strand, as the Reader asks): 0 when it won.
awaitable<size_t> race_ready(Reader& reader, std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto race = co_await (reader.wait_ready() || timer.async_wait(use_awaitable));
  co_return race.index();
}

awaitable<void> reads_and_sends(bool tls) {
  auto [writer, reader] = co_await open(url(tls, "/echo", "localhost"));

  // Reads given up by a timer leave the connection as it was.
  auto nothing = co_await reader.next_frame(30ms);
  EXPECT_FALSE(nothing.has_value());
  const size_t lost = co_await on_strand(race_ready(reader, 30ms));
  EXPECT_EQ(lost, 1u);
  EXPECT_FALSE(reader.try_next_frame().has_value());
  send_ok(co_await writer.send_text("later:150:late"), "later");
  int timeouts = 0;
  std::optional<Frame> late;
  for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(4s);
       !late && std::chrono::steady_clock::now() < end;) {
    late = co_await reader.next_frame(20ms);
    if (!late) ++timeouts;
  }
  EXPECT_GT(timeouts, 0);
  EXPECT_EQ(late, text("late"));

  // A frame that arrives while the read races a timer is kept for the next read.
  send_ok(co_await writer.send_text("later:50:raced"), "later");
  co_await sleep_for(200ms);
  const size_t won = co_await on_strand(race_ready(reader, kvtest::scaled(1s)));
  EXPECT_EQ(won, 0u);
  EXPECT_EQ(reader.try_next_frame(), text("raced"));

  // A send while a read is pending in another coroutine.
  auto reading = reader.next_frame();
  auto sending = send_after(writer, 50ms, "while reading");
  auto [frame, failure] = co_await (std::move(reading) && std::move(sending));
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(frame, text("while reading"));

  // Senders in four coroutines: every frame arrives whole, each sender's in its own order.
  constexpr int kCount = 40;
  auto a = send_series(writer, 0, kCount, true);
  auto b = send_series(writer, 1, kCount, false);
  auto c = send_series(writer, 2, kCount, true);
  auto d = send_series(writer, 3, kCount, false);
  co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
  std::map<int, int> next_index;
  int binaries = 0;
  for (int got = 0; got < 4 * kCount + 2; ++got) {
    Frame f = co_await next(reader);
    if (auto* bin = std::get_if<Binary>(&f)) {
      EXPECT_EQ(bin->data, pattern(1u << 20));
      ++binaries;
      continue;
    }
    const auto& t = std::get<Text>(f).text;
    const int id = std::stoi(t.substr(1, t.find(':') - 1));
    const int index = std::stoi(t.substr(t.find(':') + 1));
    EXPECT_EQ(index, next_index[id]) << t;
    next_index[id] = index + 1;
  }
  EXPECT_EQ(binaries, 2);
  for (int id = 0; id < 4; ++id) EXPECT_EQ(next_index[id], kCount);
}

TEST_P(WsScheme, ReadsCancelledAndSendsConcurrent) {
  run(reads_and_sends(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsScheme, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// ----- how a connection ends ---------------------------------------------------------------------

struct Ending {
  std::string name;
  bool tls;
  std::string trigger;  // a command to the server, or "" for our own closing handshake
  std::vector<Frame> expect;
};

awaitable<void> endings() {
  const std::vector<Ending> cases = {
      {"server closes with a code", false, "close-me:4001:done", {Close{4001, "done"}}},
      {"server closes without a code", false, "close-me", {Close{1005, ""}}},
      {"server closes over TLS", true, "close-me:1001:away", {Close{1001, "away"}}},
      {"our closing handshake", false, "", {Close{1000, "bye"}}},
      {"our closing handshake over TLS", true, "", {Close{1000, "bye"}}},
      {"connection reset", false, "drop", {ReadError{"connection closed without a closing handshake"}}},
      {"connection reset over TLS",
       true,
       "drop",
       {ReadError{"connection closed without a closing handshake"}}},
      {"message too big", false, "big:16777217", {ReadError{"incoming message larger than 16777216 bytes"}}},
  };
  for (const auto& c : cases) {
    auto [writer, reader] = co_await open(url(c.tls, "/echo", "localhost"));
    if (c.trigger.empty()) {
      send_ok(co_await writer.close(1000, "bye"), "close");
    } else {
      // The trigger's own send may report the end already: the reader can see it first.
      auto trigger = co_await writer.send_text(c.trigger);
      if (trigger) {
        EXPECT_EQ(trigger->message, "connection closed") << c.name;
      }
    }
    for (const auto& want : c.expect) {
      Frame got = co_await next(reader);
      EXPECT_EQ(got, want) << c.name;
    }
    // The end is reported from then on, and sending fails.
    for (int i = 0; i < 2; ++i) {
      Frame end = co_await next(reader);
      EXPECT_EQ(end, Frame(EndOfStream{})) << c.name;
    }
    auto refused = co_await writer.send_text("no more");
    EXPECT_EQ(refused ? refused->message : "sent", "connection closed") << c.name;
  }
}

TEST_F(WsClient, EndsWithCloseErrorThenEndOfStream) {
  run(endings());
}

// ----- dropping the halves -----------------------------------------------------------------------

awaitable<std::string> ask_clients(Writer& writer, Reader& reader) {
  send_ok(co_await writer.send_text("clients"), "clients");
  Frame f = co_await next(reader);
  co_return std::get<Text>(f).text;
}

// Asks until the answer is `want` (connections of an earlier test may still be closing), 5 s at
// most (scaled).
awaitable<std::string> wait_for_clients(Connection& watcher, std::string want) {
  const auto end = std::chrono::steady_clock::now() + kvtest::scaled(5s);
  std::string answer = co_await ask_clients(watcher.writer, watcher.reader);
  while (answer != want && std::chrono::steady_clock::now() < end) {
    co_await sleep_for(50ms);
    answer = co_await ask_clients(watcher.writer, watcher.reader);
  }
  co_return answer;
}

awaitable<void> drop_halves() {
  auto watcher = co_await open(url(false, "/echo"));
  {
    // One connection idle, one whose reader task is held back by a full queue.
    auto idle = co_await open(url(true, "/echo", "localhost"));
    auto flooded = co_await open(url(false, "/echo"));
    send_ok(co_await flooded.writer.send_text("flood:500"), "flood");
    Frame first = co_await next(flooded.reader);
    EXPECT_EQ(first, text("flood 0"));
    co_await sleep_for(100ms);
    std::string clients = co_await wait_for_clients(watcher, "clients:3");
    EXPECT_EQ(clients, "clients:3");
  }
  // The server sees both closed, without a close frame from us.
  std::string clients = co_await wait_for_clients(watcher, "clients:1");
  EXPECT_EQ(clients, "clients:1");
}

TEST_F(WsClient, DroppingBothHalvesClosesTheConnection) {
  run(drop_halves());
}

// ----- time limits and aborting ------------------------------------------------------------------

awaitable<Connection> open_with(std::string target, ConnectOptions options) {
  auto result = co_await connect(target, options);
  if (auto* f = std::get_if<Failure>(&result))
    throw std::runtime_error("connect " + target + ": " + f->message);
  if (std::holds_alternative<HandshakeRefused>(result))
    throw std::runtime_error("connect " + target + ": refused");
  co_return std::move(std::get<Connection>(result));
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct SendEnd {
  Failure failure;
  double took = 0;  // seconds
};

// Sends messages large enough to fill the TCP windows, until one fails; its failure and when.
awaitable<SendEnd> send_until_failure(Writer& writer, const std::vector<uint8_t>& data) {
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    if (auto failure = co_await writer.send_binary(data)) co_return SendEnd{*failure, seconds_since(start)};
  }
  throw std::runtime_error("20 sends of 16 MiB went through a server that does not read");
}

awaitable<void> send_deadline() {
  ConnectOptions options;
  options.send_timeout = 1s;
  auto [writer, reader] = co_await open_with(url(false, "/no-read"), options);
  const std::vector<uint8_t> data(16u << 20, 1);
  SendEnd end = co_await send_until_failure(writer, data);
  EXPECT_EQ(end.failure.message, "send timed out after 1 s");
  EXPECT_LT(end.took, 10.0);
  // The connection is finished: the next send fails at once, the reader reports the end.
  const auto start = Clock::now();
  auto again = co_await writer.send_text("more");
  EXPECT_EQ(again ? again->message : "sent", "send timed out after 1 s");
  EXPECT_LT(seconds_since(start), 1.0);
  {
    Frame got = co_await next(reader);
    EXPECT_EQ(got, Frame(ReadError{"send timed out after 1 s"}));
  }
  {
    Frame got = co_await next(reader);
    EXPECT_EQ(got, Frame(EndOfStream{}));
  }
}

TEST_F(WsClient, SendToAServerThatStopsReadingFailsAtItsDeadline) {
  run(send_deadline());
}

awaitable<void> abort_after(Writer& writer, std::chrono::milliseconds delay, Clock::time_point& aborted) {
  co_await sleep_for(delay);
  aborted = Clock::now();
  writer.abort();
  writer.abort();  // idempotent
}

awaitable<void> abort_pending() {
  for (bool tls : {false, true}) {
    auto [writer, reader] = co_await open(url(tls, "/no-read", "localhost"));
    const std::vector<uint8_t> data(16u << 20, 1);
    Clock::time_point aborted;
    auto sending = send_until_failure(writer, data);
    auto reading = reader.next_frame();
    auto [sent, read] =
        co_await ((abort_after(writer, 300ms, aborted) && std::move(sending)) && std::move(reading));
    // The default send deadline (20 s) did not end it: abort() did, for both at once.
    EXPECT_LT(seconds_since(aborted), 3.0) << (tls ? "wss" : "ws");
    EXPECT_EQ(sent.failure.message, "connection aborted") << (tls ? "wss" : "ws");
    EXPECT_EQ(read, Frame(EndOfStream{})) << (tls ? "wss" : "ws");
    auto later = co_await writer.send_text("more");
    EXPECT_EQ(later ? later->message : "sent", "connection aborted");
    {
      Frame got = co_await next(reader);
      EXPECT_EQ(got, Frame(EndOfStream{}));
    }
  }
  // After the reader is gone, on an open connection with frames queued, and once more after the
  // end: each only ends what is left.
  auto conn = co_await open(url(false, "/echo"));
  send_ok(co_await conn.writer.send_text("queued"), "queued");
  co_await sleep_for(100ms);
  conn.writer.abort();
  EXPECT_EQ(conn.reader.try_next_frame(), Frame(EndOfStream{}));
  { Reader dropped = std::move(conn.reader); }
  conn.writer.abort();
  Writer moved_from = std::move(conn.writer);
  conn.writer.abort();  // a moved-from writer: nothing
  moved_from.abort();
}

TEST_F(WsClient, AbortEndsPendingSendsAndReadsAtOnce) {
  run(abort_pending());
}

// A listener that accepts TCP and reads what comes, answering nothing; calls `accepted` once it
// holds the connection and reports when the client let go of the socket.
awaitable<Clock::time_point> silent_peer(asio::ip::tcp::acceptor& acceptor, std::function<void()> accepted) {
  auto socket = co_await acceptor.async_accept(use_awaitable);
  accepted();
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) co_return Clock::now();
  }
}

// The connect, or nothing when the stop watch of `stop` ended it first.
awaitable<std::optional<ConnectResult>> connect_within(std::string target, std::chrono::milliseconds stop) {
  asio::steady_timer watch(co_await asio::this_coro::executor, stop);
  auto raced = co_await (connect(target) || watch.async_wait(use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// One connect to a peer that accepts and never answers, stopped 200 ms after the peer took the
// connection (so the handshake is under way however slow the machine): it ends at once and lets
// the socket go. Runs on a strand: the peer and the stop watch share the timer.
awaitable<void> cancel_one_connect(std::string scheme) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string target =
      scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  asio::steady_timer watch(ex, asio::steady_timer::time_point::max());
  Clock::time_point stopped{};
  auto watching = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec] = co_await watch.async_wait(asio::as_tuple(use_awaitable));
      if (!ec) break;
      // Aborted: either the peer moved the expiry (wait again) or the connect won the race.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return;
    }
    stopped = Clock::now();
  };
  auto peer = silent_peer(acceptor, [&] { watch.expires_after(200ms); });
  auto [raced, released] = co_await ((connect(target) || watching()) && std::move(peer));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(raced))
      << scheme << ": the connect to a silent peer did not wait";
  // Stopped well before the 30 s connect timeout, the socket closed with it.
  EXPECT_LT(seconds_since(stopped), 2.0) << scheme;
  EXPECT_LT(std::chrono::duration<double>(released - stopped).count(), 2.0) << scheme;
}

awaitable<void> cancel_connect() {
  // The TLS handshake and the opening handshake waiting for a peer that never answers.
  for (const std::string scheme : {"ws", "wss"}) co_await on_strand(cancel_one_connect(scheme));
  // A connect that completes first is not disturbed by the stop watch it raced.
  auto won = co_await on_strand(connect_within(url(false, "/hello"), kvtest::scaled(5s)));
  auto* conn = won ? std::get_if<Connection>(&*won) : nullptr;
  if (!conn) {
    ADD_FAILURE() << "the connect that completed first was lost";
    co_return;
  }
  {
    Frame got = co_await next(conn->reader);
    EXPECT_EQ(got, text("url:/hello host:127.0.0.1:" + std::to_string(g_server->ws_port)));
  }
}

TEST_F(WsClient, CancelledConnectStopsAndReleasesTheSocket) {
  run(cancel_connect());
}

// Sends a text every 100 ms for `total` (our own traffic must not count as the peer's).
awaitable<void> chatter(Writer& writer, std::chrono::milliseconds total) {
  for (auto waited = 0ms; waited < total; waited += 100ms) {
    if (co_await writer.send_text("chatter")) co_return;
    co_await sleep_for(100ms);
  }
}

awaitable<void> idle_limit() {
  ConnectOptions options;
  options.idle_timeout = 600ms;
  for (bool tls : {false, true}) {
    auto [writer, reader] = co_await open_with(url(tls, "/half-frame", "localhost"), options);
    const auto start = Clock::now();
    double read_after = 0;         // seconds: when the read ended, apart from the chatter that goes on
    Reader& idle_reader = reader;  // a lambda cannot capture a structured binding under clang 14
    auto reading = [&]() -> awaitable<Frame> {
      Frame f = co_await next(idle_reader);
      read_after = seconds_since(start);
      co_return f;
    };
    Frame frame = co_await (reading() && chatter(writer, 1500ms));
    EXPECT_EQ(frame, Frame(ReadError{"no frame received for 600 ms"})) << (tls ? "wss" : "ws");
    EXPECT_GE(read_after, 0.5);
    EXPECT_LT(read_after, 5.0);
    {
      Frame got = co_await next(reader);
      EXPECT_EQ(got, Frame(EndOfStream{}));
    }
    auto later = co_await writer.send_text("more");
    EXPECT_EQ(later ? later->message : "sent", "no frame received for 600 ms");
  }
  // A server that answers our pings keeps the connection open well past the limit, though it
  // sends nothing else.
  auto [writer, reader] = co_await open_with(url(false, "/quiet"), options);
  const auto start = Clock::now();
  int pongs = 0;
  while (seconds_since(start) < 2.5) {
    auto frame = co_await reader.next_frame(100ms);
    if (!frame) continue;
    if (std::holds_alternative<Pong>(*frame)) {
      ++pongs;
      continue;
    }
    std::ostringstream shown;
    PrintTo(*frame, &shown);
    ADD_FAILURE() << "unexpected frame " << shown.str();
    break;
  }
  EXPECT_GE(pongs, 3);
  send_ok(co_await writer.send_text("still open"), "still open");
}

TEST_F(WsClient, KeepAlivePingsAndTheIdleLimit) {
  run(idle_limit());
}

// ----- a raw server ------------------------------------------------------------------------------

// One WebSocket connection on 127.0.0.1, served by hand on a thread of its own with blocking
// sockets (apart from the test's I/O context): the opening handshake, then `script` with the
// socket and a stop flag to look at. The destructor stops the script and joins the thread.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // `rcvbuf`: the listener's receive buffer (inherited by the connection), 0 for the default.
  explicit RawServer(Script script, int rcvbuf = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw server: cannot listen");
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~RawServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string url(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }

  unsigned port = 0;

  // Writes all of `bytes`; false once the connection is gone.
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sleeps `d` unless the stop flag is set meanwhile; false then.
  static bool pause(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    for (auto left = d; left > 0ms; left -= 10ms) {
      if (stop) return false;
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    return !stop;
  }

 private:
  void serve(const Script& script) {
    pollfd pfd{listener_, POLLIN, 0};
    while (!stop_ && poll(&pfd, 1, 50) == 0) {
    }
    if (stop_) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (handshake(fd)) script(fd, stop_);
    close(fd);
  }

  // RFC 6455 section 4.2.2: the key, the GUID, SHA-1, base64.
  static bool handshake(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name);
    if (at == std::string::npos) return false;
    const size_t end = request.find("\r\n", at);
    std::string key = request.substr(at + name.size(), end - at - name.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return write_all(fd,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                         std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n");
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A slow uplink: the server takes at most 8 KiB every 2 ms (its receive buffer is small, so the
// client's socket soon holds what it cannot send) until it has `want` bytes, then stops reading.
// A 16 MiB message then takes seconds to go out, far longer than the send deadline, and goes out
// whole because it never stops moving; the next one, which does stop, fails at its deadline.
awaitable<void> slow_uplink() {
  constexpr size_t kMessage = 16u << 20;
  constexpr size_t kFrame = kMessage + 14;  // 2 + 8 length bytes + 4 mask bytes
  std::atomic<size_t> received{0};
  RawServer server(
      [&](int fd, const std::atomic<bool>& stop) {
        char buf[8192];
        while (received < kFrame && !stop) {
          ssize_t n = recv(fd, buf, std::min(sizeof buf, kFrame - received), MSG_DONTWAIT);
          if (n == 0) return;
          if (n > 0) received += static_cast<size_t>(n);
          RawServer::pause(2ms, stop);
        }
        while (RawServer::pause(50ms, stop)) {
        }
      },
      4096);
  ConnectOptions options;
  options.send_timeout = 500ms;
  options.idle_timeout = 0ms;  // the server answers no pings
  auto [writer, reader] = co_await open_with(server.url(), options);
  const std::vector<uint8_t> data = pattern(kMessage);
  const auto start = Clock::now();
  auto failure = co_await writer.send_binary(data);
  const double took = seconds_since(start);
  EXPECT_EQ(failure ? failure->message : "sent", "sent");
  // The send completed once the socket had taken the last bytes; the server reads them still.
  for (const auto end = Clock::now() + kvtest::scaled(30s); received < kFrame && Clock::now() < end;)
    co_await sleep_for(20ms);
  EXPECT_EQ(received.load(), kFrame);
  // The case needs a send that lasted longer than its deadline; on a machine whose socket buffers
  // hold the whole message there is nothing to show.
  EXPECT_GT(took, 0.5) << "the message went out too fast to show anything";
  SendEnd end = co_await send_until_failure(writer, data);
  EXPECT_EQ(end.failure.message, "send timed out after 500 ms");
}

TEST(WsRaw, ASlowUplinkTakesAWholeMessageAndAStopFailsAtTheDeadline) {
  run(slow_uplink());
}

// Servers whose message never completes while bytes (or whole control frames) keep coming: a
// 4,096-byte text frame's header, then one byte every 100 ms; a text message sent as 1-byte
// fragments, each after a ping. Neither counts as life: the connection ends at the idle limit.
awaitable<void> trickled_messages() {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"frame", "no frame received for 600 ms"},
      {"fragments", "incoming message not complete after 600 ms"},
  };
  for (const auto& [kind, want] : cases) {
    RawServer server([kind = kind](int fd, const std::atomic<bool>& stop) {
      if (kind == "frame") {
        if (!RawServer::write_all(fd, std::string("\x81\x7e\x10\x00", 4))) return;
        while (RawServer::pause(100ms, stop) && RawServer::write_all(fd, "a")) {
        }
        return;
      }
      if (!RawServer::write_all(fd, std::string("\x01\x01"
                                                "a",
                                                3)))
        return;
      while (RawServer::pause(100ms, stop) && RawServer::write_all(fd, std::string("\x89\x00\x00\x01"
                                                                                   "a",
                                                                                   5))) {
      }
    });
    ConnectOptions options;
    options.idle_timeout = 600ms;
    auto [writer, reader] = co_await open_with(server.url(), options);
    Frame got = Frame(EndOfStream{});
    for (;;) {
      got = co_await next(reader);
      if (!std::holds_alternative<Ping>(got)) break;
    }
    EXPECT_EQ(got, Frame(ReadError{want})) << kind;
    auto later = co_await writer.send_text("more");
    EXPECT_EQ(later ? later->message : "sent", want) << kind;
  }
}

TEST(WsRaw, ATrickledMessageEndsTheConnectionAtTheIdleLimit) {
  run(trickled_messages());
}

}  // namespace
