// Multiaddresses (libp2p/multiaddr.hpp), both forms of the same input: the text parser and the
// binary parser refuse with a DecodeError or accept, and an accepted address survives both round
// trips (text -> address -> text -> address, bytes -> address -> bytes -> address) unchanged.
#include <optional>

#include "check.hpp"
#include "libp2p/multiaddr.hpp"

namespace {

void check_round_trips(const libp2p::Multiaddr& a) {
  const std::string text = a.to_string();
  FUZZ_CHECK(libp2p::Multiaddr::parse(text) == a);
  const libp2p::Bytes bytes = a.to_bytes();
  FUZZ_CHECK(libp2p::Multiaddr::from_bytes(bytes) == a);
  if (auto peer = a.peer_id()) FUZZ_CHECK(a.without_peer_id().with_peer_id(*peer).peer_id() == peer);
}

// The parse, or nullopt when it is refused (a refusal in a round trip is not caught: it crashes).
template <class Parse>
std::optional<libp2p::Multiaddr> accepted(Parse parse) {
  try {
    return parse();
  } catch (const libp2p::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using libp2p::Multiaddr;
  if (auto a = accepted([&] { return Multiaddr::parse(fuzz::text(data, size)); })) check_round_trips(*a);
  if (auto a = accepted([&] { return Multiaddr::from_bytes(fuzz::bytes(data, size)); }))
    check_round_trips(*a);
  return 0;
}
