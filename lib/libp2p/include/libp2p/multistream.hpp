// multistream-select 1.0 (libp2p specs: connections/README.md#protocol-negotiation). Every message
// is an unsigned-varint length followed by the UTF-8 text and a newline, the length counting the
// newline. Both sides first send "/multistream/1.0.0"; the dialer then proposes protocol ids one
// at a time, and the listener echoes the one it accepts or answers "na".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/stream.hpp"

namespace libp2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
// Longest message accepted from a peer (protocol ids are short; this bounds what a peer can make
// us buffer during negotiation).
inline constexpr size_t kMaxMultistreamMessage = 1024;

// A negotiation that ended without a protocol (every proposal refused, or a malformed exchange).
class NegotiationError : public StreamError {
 public:
  using StreamError::StreamError;
};

// Appends one framed message (length, text, newline).
void append_multistream_message(Bytes& out, std::string_view message);

// Reads one message and returns its text without the newline. Throws NegotiationError for a message
// over the cap or without the trailing newline, StreamError on a stream failure or early end.
boost::asio::awaitable<std::string> read_multistream_message(ByteStream& s);

// Dialer: proposes `protocols` in order (the header and the first proposal in one write) and
// returns the one the listener accepted. Throws NegotiationError("protocol not supported") when
// every proposal was refused.
boost::asio::awaitable<std::string> multistream_dial(ByteStream& s, std::span<const std::string> protocols);

// Listener: answers the header, then each proposal with an echo (accepted) or "na", and returns the
// accepted protocol. A dialer that sent its header, proposal and first data in one write is
// served: nothing past the accepted proposal is consumed. Throws NegotiationError after too many
// refused proposals or on a bad header.
boost::asio::awaitable<std::string> multistream_listen(
    ByteStream& s, const std::function<bool(std::string_view)>& supported);

}  // namespace libp2p
