// multistream-select frames (libp2p/multistream.hpp) read from an input that arrives in small
// pieces. The message reader refuses with NegotiationError/StreamError or gives messages that,
// framed again, are exactly the bytes it consumed (lengths are minimal varints). The listener and
// the dialer, fed the same bytes as the peer's side, end with a protocol or an error; a listener
// that accepts consumes nothing past the accepted proposal, and every frame it writes reads back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "check.hpp"
#include "libp2p/multistream.hpp"

namespace {

namespace asio = boost::asio;

// The peer's bytes, handed out a few at a time; what we write is kept.
class InputStream : public libp2p::ByteStream {
 public:
  explicit InputStream(std::span<const uint8_t> in) : in_(in) {}
  size_t consumed() const { return pos_; }
  const libp2p::Bytes& written() const { return written_; }

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), in_.size() - pos_, size_t{5}});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> write(std::span<const uint8_t> data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    co_return;
  }
  void close_write() override {}
  void reset() override {}

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  libp2p::Bytes written_;
};

// Runs `make()`'s coroutine to its end (nothing here ever waits); its exception is rethrown.
template <class T, class Make>
T run(Make make) {
  static asio::io_context io;
  std::exception_ptr error;
  T result{};
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    error = e;
    result = std::move(v);
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return result;
}

struct Message {
  std::string text;
  size_t end;  // offset just past its frame
};

// Every message the reader takes from the input, each checked against its own framing.
std::vector<Message> read_messages(std::span<const uint8_t> in) {
  InputStream s(in);
  std::vector<Message> out;
  for (;;) {
    const size_t start = s.consumed();
    std::string text;
    try {
      text = run<std::string>([&] { return libp2p::read_multistream_message(s); });
    } catch (const libp2p::StreamError&) {  // NegotiationError included
      return out;
    }
    libp2p::Bytes framed;
    libp2p::append_multistream_message(framed, text);
    FUZZ_CHECK(framed.size() == s.consumed() - start);
    FUZZ_CHECK(std::equal(framed.begin(), framed.end(), in.begin() + static_cast<std::ptrdiff_t>(start)));
    out.push_back({std::move(text), s.consumed()});
  }
}

bool supported(std::string_view p) {
  return p == "/kevantor/model-chunk/1.0" || p == "/ipfs/ping/1.0.0";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  const std::vector<Message> messages = read_messages(in);

  InputStream listener(in);
  const std::function<bool(std::string_view)> is_supported = supported;  // outlives the coroutine
  try {
    const std::string chosen =
        run<std::string>([&] { return libp2p::multistream_listen(listener, is_supported); });
    FUZZ_CHECK(supported(chosen));
    // The accepted proposal is the first supported one after the header, and reading stopped at it.
    FUZZ_CHECK(messages.size() >= 2 && messages.front().text == libp2p::kMultistreamHeader);
    auto it = std::find_if(messages.begin() + 1, messages.end(),
                           [](const Message& m) { return m.text != "ls" && supported(m.text); });
    FUZZ_CHECK(it != messages.end() && it->text == chosen && listener.consumed() == it->end);
    // What we wrote: the header, one "na" per refused proposal, the echo.
    const auto answers = read_messages(listener.written());
    FUZZ_CHECK(answers.size() == static_cast<size_t>(it - messages.begin()) + 1);
    FUZZ_CHECK(answers.front().text == libp2p::kMultistreamHeader && answers.back().text == chosen);
    FUZZ_CHECK(answers.back().end == listener.written().size());
  } catch (const libp2p::StreamError&) {
  }

  InputStream dialer(in);
  const std::vector<std::string> proposals = {"/kevantor/model-chunk/1.0", "/ipfs/ping/1.0.0"};
  try {
    const std::string chosen = run<std::string>([&] { return libp2p::multistream_dial(dialer, proposals); });
    FUZZ_CHECK(std::find(proposals.begin(), proposals.end(), chosen) != proposals.end());
  } catch (const libp2p::StreamError&) {
  }
  return 0;
}
