/*
 * Tests multistream-select negotiation over the in-memory pipe: message framing, a dialer falling
 * back after a refusal, a listener that leaves the bytes after the negotiation unread, refusal of
 * unsupported or malformed input, and the cap in read_to_end. Each test runs a dialer and a
 * listener as coroutines on one io_context, so the pipe's wake-ups interleave them on a single
 * thread. Results are captured by reference and checked after io.run returns.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/buffer_pool.hpp"
#include "libp2p/multistream.hpp"
#include "libp2p/varint.hpp"
#include "pipe.hpp"

namespace {

namespace asio = boost::asio;
using libp2p::Bytes;

// Frames one message as a varint length, the text and a newline, where the length counts the
// newline.
Bytes msg(std::string_view m) {
  Bytes b;
  libp2p::append_multistream_message(b, m);
  return b;
}

// Runs both coroutines to completion on one io_context; rethrows the first failure.
template <class A, class B>
void run_pair(asio::io_context& io, A a, B b) {
  std::exception_ptr ea, eb;
  // The completion handlers only record the exception; io.run returns once both coroutines have
  // finished and nothing else is queued.
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { ea = e; });
  asio::co_spawn(io, std::move(b), [&](std::exception_ptr e) { eb = e; });
  io.run();
  // When both fail, the first coroutine's failure is the one reported.
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
}

TEST(Multistream, MessageFraming) {
  auto b = msg(libp2p::kMultistreamHeader);
  // 19 is the header length plus the newline, and the one length byte makes 20, so the header text
  // is 18 characters.
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[0], 19);
  EXPECT_EQ(b.back(), '\n');
  EXPECT_EQ(msg("na"), (Bytes{3, 'n', 'a', '\n'}));
}

TEST(Multistream, DialerFallsBackAfterNaAndListenerLeavesDataUnread) {
  asio::io_context io;
  auto [d, l] = test::make_pipe(io.get_executor());
  std::string dialed, listened;
  Bytes rest;
  // The first proposal is refused with na, so the dialer must go on to the second.
  std::vector<std::string> protos{"/unknown/1", "/kevantor/model-chunk/1.0"};
  run_pair(
      io,
      [&, &d = *d]() -> asio::awaitable<void> {
        dialed = co_await libp2p::multistream_dial(d, protos);
        Bytes body{'h', 'i'};
        co_await d.write(body);
        d.close_write();
      },
      [&, &l = *l]() -> asio::awaitable<void> {
        std::function<bool(std::string_view)> supported = [](std::string_view p) {
          return p == "/kevantor/model-chunk/1.0";
        };
        listened = co_await libp2p::multistream_listen(l, supported);
        // The listener must not consume the dialer's data along with its negotiation messages, so
        // "hi" is still there after it returns.
        rest = co_await libp2p::read_to_end(l, 100);
      });
  EXPECT_EQ(dialed, "/kevantor/model-chunk/1.0");
  EXPECT_EQ(listened, dialed);
  EXPECT_EQ(rest, (Bytes{'h', 'i'}));
  // The dialer's header and first proposal went out in one write.
  ASSERT_FALSE(d->write_sizes.empty());
  // The header and the first proposal were batched instead of going out as two writes.
  EXPECT_EQ(d->write_sizes[0], msg(libp2p::kMultistreamHeader).size() + msg(protos[0]).size());
}

TEST(Multistream, ListenerServesHeaderProtocolAndDataInOneWrite) {
  asio::io_context io;
  auto [d, l] = test::make_pipe(io.get_executor());
  std::string listened;
  Bytes rest, answers;
  run_pair(
      io,
      [&, &d = *d]() -> asio::awaitable<void> {
        Bytes all = msg(libp2p::kMultistreamHeader);
        auto p = msg("/echo/1");
        all.insert(all.end(), p.begin(), p.end());
        // Header, proposal and body arrive together, so the listener must stop reading exactly at
        // the end of the proposal.
        all.insert(all.end(), {'{', '}'});
        co_await d.write(all);
        d.close_write();
        // Reads until the listener closes its write side, which happens after it has drained its
        // input.
        answers = co_await libp2p::read_to_end(d, 1000);
      },
      [&, &l = *l]() -> asio::awaitable<void> {
        std::function<bool(std::string_view)> supported = [](std::string_view p) { return p == "/echo/1"; };
        listened = co_await libp2p::multistream_listen(l, supported);
        rest = co_await libp2p::read_to_end(l, 100);
        l.close_write();
      });
  EXPECT_EQ(listened, "/echo/1");
  EXPECT_EQ(rest, (Bytes{'{', '}'}));
  Bytes want = msg(libp2p::kMultistreamHeader);
  auto echo = msg("/echo/1");
  want.insert(want.end(), echo.begin(), echo.end());
  // The listener answered the header with the header and accepted by echoing the protocol, and it
  // wrote nothing else.
  EXPECT_EQ(answers, want);
}

TEST(Multistream, UnsupportedProtocolIsRefusedWithNa) {
  asio::io_context io;
  auto [d, l] = test::make_pipe(io.get_executor());
  std::string dial_error;
  std::vector<std::string> protos{"/ipfs/id/1.0.0"};
  asio::co_spawn(
      io,
      [&, &d = *d]() -> asio::awaitable<void> {
        try {
          co_await libp2p::multistream_dial(d, protos);
        } catch (const libp2p::NegotiationError& e) {
          dial_error = e.what();
        }
        d.close_write();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, &l = *l]() -> asio::awaitable<void> {
        std::function<bool(std::string_view)> none = [](std::string_view) { return false; };
        co_await libp2p::multistream_listen(l, none);
      },
      [](std::exception_ptr) {});  // the listener ends with the dialer's end of stream
  io.run();
  // The dialer received the listener's refusal as a NegotiationError carrying this text.
  EXPECT_EQ(dial_error, "protocol not supported");
}

TEST(Multistream, MalformedInputFailsNegotiation) {
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes too_long;
  // A length prefix of 5000 with no message after it.
  libp2p::append_uvarint(too_long, 5000);
  // Length 3 covers "abc", whose last byte is not the required newline.
  Bytes no_newline{3, 'a', 'b', 'c'};
  Bytes wrong_header = msg("/multistream/2.0.0");
  // The length is 20, but only two bytes follow before the end of stream.
  Bytes truncated{20, '/', 'm'};
  for (auto& c : {Case{"too long", too_long}, Case{"no newline", no_newline},
                  Case{"wrong header", wrong_header}, Case{"truncated", truncated}}) {
    asio::io_context io;
    auto [d, l] = test::make_pipe(io.get_executor());
    // Each case gets its own io_context and pipe, so one case cannot affect the next.
    bool failed = false;
    asio::co_spawn(
        io,
        [&, &d = *d]() -> asio::awaitable<void> {
          co_await d.write(c.input);
          d.close_write();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, &l = *l]() -> asio::awaitable<void> {
          try {
            std::function<bool(std::string_view)> any = [](std::string_view) { return true; };
            co_await libp2p::multistream_listen(l, any);
          } catch (const libp2p::StreamError&) {
            failed = true;
          }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(failed) << c.name;
  }
}

// Bodies read to their end keep every byte up to the cap, whether they grow by doubling or move
// into a pooled buffer on the way (the pool holds buffers below, at and above the cap), and only
// a body longer than the cap counts as cut.
TEST(ReadToEnd, KeepsEveryByteUpToTheCap) {
  // 3 MiB is 3145728 bytes.
  constexpr size_t kCap = 3 << 20;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{300} << 10, size_t{600} << 10, kCap - 1, kCap, kCap + 5000}) {
    // Recycling emptied buffers with capacities of 1 MiB, 3 MiB and 5 MiB stocks the pool before
    // each body, so read_to_end may move into any of them.
    for (size_t c : {size_t{1} << 20, kCap, size_t{5} << 20}) {
      Bytes b;
      b.reserve(c);
      libp2p::recycle_buffer(std::move(b));
    }
    Bytes body(size);
    // The pattern also mixes in i >> 16, so a 64 KiB block copied to the wrong place would not
    // match.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
    asio::io_context io;
    auto [w, r] = test::make_pipe(io.get_executor());
    Bytes got;
    bool truncated = false;
    run_pair(
        io,
        [&, &w = *w]() -> asio::awaitable<void> {
          // In pieces, as a stream delivers them.
          for (size_t at = 0; at < body.size(); at += 70000)
            co_await w.write(
                std::span<const uint8_t>(body).subspan(at, std::min<size_t>(70000, body.size() - at)));
          w.close_write();
        },
        [&, &r = *r]() -> asio::awaitable<void> { got = co_await libp2p::read_to_end(r, kCap, &truncated); });
    ASSERT_EQ(got.size(), std::min(size, kCap)) << size;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin())) << size;
    // A body of exactly the cap is whole: its sender must not be stopped.
    EXPECT_EQ(truncated, size > kCap) << size;
    // Returns the buffer to the pool, so later sizes can draw on it.
    libp2p::recycle_buffer(std::move(got));
  }
}

}  // namespace
