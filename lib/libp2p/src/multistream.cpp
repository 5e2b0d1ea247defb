/*
 * Reads from a ByteStream in exact and capped forms, and runs the multistream negotiation, in
 * which a dialer proposes protocol names until the listener echoes one back. Each message is a
 * varint length, then the text and a trailing newline, with the newline counted in the length.
 * read_multistream_message reads byte by byte, so no bytes after a message are taken from the
 * stream. multistream_dial and multistream_listen are the two ends of one negotiation and share
 * this framing.
 */
#include "libp2p/multistream.hpp"

#include "libp2p/buffer_pool.hpp"
#include "libp2p/varint.hpp"

#include <algorithm>

namespace libp2p {

namespace asio = boost::asio;

// A zero-byte read means the stream ended before buf was filled, which is an error here.
asio::awaitable<void> read_exact(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = co_await s.read_some(buf.subspan(got));
    if (n == 0) throw StreamError("unexpected end of stream");
    got += n;
  }
}

// Reads at most 16 KiB per call through a stack buffer and returns 0 at end of stream.
asio::awaitable<size_t> ByteStream::read_append(Bytes& out, size_t max) {
  uint8_t buf[16 * 1024];
  size_t n = co_await read_some(std::span<uint8_t>(buf, std::min(max, sizeof buf)));
  out.insert(out.end(), buf, buf + n);
  co_return n;
}

namespace {
constexpr size_t kDirectGrowth = 512 * 1024;
}  // namespace

// Consumes and drops one byte to learn whether the body goes past the cap; a stream error counts
// as more data.
asio::awaitable<bool> continues_past_cap(ByteStream& s) {
  uint8_t extra;
  try {
    co_return co_await s.read_some(std::span<uint8_t>(&extra, 1)) != 0;
  } catch (const StreamError&) {
    co_return true;
  }
}

asio::awaitable<Bytes> read_to_end(ByteStream& s, size_t cap, bool* truncated) {
  Bytes out;
  if (truncated) *truncated = false;
  for (;;) {
    // truncated becomes true only when the cap was reached and more data followed.
    if (out.size() >= cap) {
      if (truncated) *truncated = co_await continues_past_cap(s);
      co_return out;
    }
    // Room is made before reading, doubling: large bodies move into a pooled buffer, which keeps
    // the growth of a multi-MiB body from going through fresh memory on every exchange. A body past
    // kDirectGrowth takes the largest pooled buffer the cap allows, so the bodies of a run of large
    // exchanges land in the buffer the last one gave back, copied once at most.
    if (out.capacity() - out.size() < 4096 && out.capacity() < cap) {
      // Capacity doubles up to the cap: an empty body gets 16 KiB, then 32 KiB, 64 KiB and so on.
      size_t want = std::min(cap, std::max<size_t>(16 * 1024, 2 * out.capacity()));
      Bytes bigger = want >= kDirectGrowth ? take_buffer_up_to(want, cap) : take_buffer(want);
      if (bigger.capacity() < want) bigger.reserve(want);
      bigger.insert(bigger.end(), out.begin(), out.end());
      recycle_buffer(std::move(out));
      out = std::move(bigger);
    }
    // Reads only into capacity already reserved, and asks for at least one byte so the request is
    // never empty.
    size_t room = std::max<size_t>(1, std::min(cap, out.capacity()) - std::min(cap, out.size()));
    size_t n = co_await s.read_append(out, std::min(cap - out.size(), room));
    if (n == 0) co_return out;
  }
}

void append_multistream_message(Bytes& out, std::string_view message) {
  // The length counts the newline: "na" is sent as 3, 'n', 'a', '\n'.
  append_uvarint(out, message.size() + 1);
  out.insert(out.end(), message.begin(), message.end());
  out.push_back('\n');
}

asio::awaitable<std::string> read_multistream_message(ByteStream& s) {
  uint8_t lenbuf[kMaxVarintBytes];
  size_t n = 0;
  uint64_t len = 0;
  for (;;) {
    // Reads one byte at a time, so the length is decoded as soon as it is complete and no byte
    // past it is read.
    co_await read_exact(s, std::span<uint8_t>(lenbuf + n, 1));
    ++n;
    auto d = decode_uvarint(std::span<const uint8_t>(lenbuf, n));
    if (d.status == VarintDecode::Status::ok) {
      len = d.value;
      break;
    }
    if (d.status == VarintDecode::Status::invalid || n == kMaxVarintBytes)
      throw NegotiationError("multistream: invalid message length");
  }
  // A zero length cannot hold the newline, and the upper bound keeps a peer from forcing a large
  // allocation.
  if (len == 0 || len > kMaxMultistreamMessage) throw NegotiationError("multistream: message too long");
  std::string msg(len, '\0');
  co_await read_exact(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size()));
  if (msg.back() != '\n') throw NegotiationError("multistream: message without newline");
  msg.pop_back();
  co_return msg;
}

asio::awaitable<std::string> multistream_dial(ByteStream& s, std::span<const std::string> protocols) {
  Bytes out;
  // The header goes out in the same write as the first proposal, saving a round trip; the peer's
  // header is read once, before the first answer.
  append_multistream_message(out, kMultistreamHeader);
  bool header_seen = false;
  for (const auto& proto : protocols) {
    append_multistream_message(out, proto);
    co_await s.write(out);
    out.clear();
    if (!header_seen) {
      auto header = co_await read_multistream_message(s);
      if (header != kMultistreamHeader) throw NegotiationError("multistream: unexpected header " + header);
      header_seen = true;
    }
    auto answer = co_await read_multistream_message(s);
    if (answer == proto) co_return proto;
    // "na" moves on to the next proposal; any answer other than the echo or "na" aborts.
    if (answer != "na") throw NegotiationError("multistream: unexpected answer " + answer);
  }
  throw NegotiationError("protocol not supported");
}

asio::awaitable<std::string> multistream_listen(ByteStream& s,
                                                const std::function<bool(std::string_view)>& supported) {
  auto header = co_await read_multistream_message(s);
  if (header != kMultistreamHeader) throw NegotiationError("multistream: unexpected header " + header);
  Bytes out;
  append_multistream_message(out, kMultistreamHeader);
  co_await s.write(out);
  // A dialer gets a bounded number of refusals; each costs us a write.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto proposal = co_await read_multistream_message(s);
    out.clear();
    // "ls" is always answered with "na", so the protocol list is never sent.
    if (proposal != "ls" && supported(proposal)) {
      append_multistream_message(out, proposal);
      co_await s.write(out);
      co_return proposal;
    }
    append_multistream_message(out, "na");
    co_await s.write(out);
  }
  throw NegotiationError("multistream: too many refused proposals");
}

}  // namespace libp2p
