// The tracker client's reply reading (tracker/http_client.hpp), through its public entry point: a
// server on loopback in this process answers one GET with the input's bytes and closes; the client
// sends the request, reads the status line and headers, then the body with a limit. The first input
// byte picks the limit (0..2040 bytes in steps of 8), the rest is the reply.
//
// Every step refuses with a kv::Error or succeeds; a body read never exceeds its limit, a body with
// a Content-Length (and no Transfer-Encoding) has exactly that length, and what the tracker
// operations take from the headers stays in its bounds.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <exception>
#include <string>

#include "check.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tracker/http_client.hpp"
#include "tracker/tracker.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kv::tracker;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Answers one request on the next connection with `reply`, then closes it.
asio::awaitable<void> serve_one(tcp::acceptor& acceptor, std::string_view reply) {
  auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return;
  std::string request;
  auto [ec_read, n] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(request), "\r\n\r\n", kNoThrow);
  if (ec_read) co_return;
  co_await asio::async_write(sock, asio::buffer(reply), kNoThrow);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// A decimal Content-Length as the only length the reply gives, when it has one.
std::optional<uint64_t> plain_content_length(const HttpResponse& resp) {
  if (resp.header("transfer-encoding")) return std::nullopt;
  auto v = resp.header("content-length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || v->empty()) return std::nullopt;
  return n;
}

asio::awaitable<void> fetch(HttpClient http, uint16_t port, uint64_t limit) {
  HttpRequest req{Method::get, "http://127.0.0.1:" + std::to_string(port) + "/api/health", {}, {}};
  HttpResponse resp = co_await http.send(std::move(req));
  FUZZ_CHECK(resp.status() <= 999);
  (void)status_text(resp.status());
  FUZZ_CHECK(retry_wait(resp.header("retry-after")) <= kMaxRetryWait);
  if (auto mark = header_text(resp.header("x-kevantor-watermark")))
    for (unsigned char c : *mark) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7e));
  const auto length = plain_content_length(resp);
  std::string body = co_await resp.read_body(limit);
  FUZZ_CHECK(body.size() <= limit);
  if (length) FUZZ_CHECK(body.size() == *length);
  (void)kv::text::utf8_lossy(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // One client for the whole run, as the program keeps one: its pool meets connections the server
  // has closed.
  static HttpClient http = testing::build_http_client_with_timeout(std::chrono::seconds(5));
  const uint64_t limit = uint64_t{data[0]} * 8;
  const std::string_view reply = fuzz::text(data + 1, size - 1);

  std::exception_ptr failure;
  asio::co_spawn(io, serve_one(acceptor, reply), asio::detached);
  asio::co_spawn(io, fetch(http, acceptor.local_endpoint().port(), limit), [&](std::exception_ptr e) {
    failure = e;
    acceptor.cancel();
  });
  io.restart();
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const kv::Error&) {
    }
  }
  return 0;
}
