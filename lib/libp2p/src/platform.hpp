// The operating-system calls of the transport, in one place: UDP socket options, datagram I/O with
// segmentation offload, and the addresses of the local interfaces. This is the POSIX (Linux)
// version; a port to another system replaces platform.cpp. Internal to the library.
//
// Every call works on a socket that Asio opened and keeps; none of them blocks (sockets are in
// non-blocking mode).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace libp2p::detail::platform {

using udp = boost::asio::ip::udp;
using NativeSocket = udp::socket::native_handle_type;

// --- socket options ------------------------------------------------------------------------------

// Asks the kernel to hand over runs of datagrams from one sender in one receive (generic receive
// offload). False when the system does not offer it.
bool enable_receive_offload(NativeSocket s);

// Sets the don't-fragment bit on outgoing datagrams and makes the kernel ignore its own path MTU
// estimate, so that a datagram larger than the path is lost (or refused) instead of fragmented.
// For an IPv6 socket the IPv6 options decide. Returns the system's reason when that is refused.
std::optional<std::string> set_dont_fragment(NativeSocket s, bool ipv6);

// Kernel receive and send buffers of `bytes` each; best effort.
void set_buffer_sizes(NativeSocket s, int bytes);

// --- datagram I/O ----------------------------------------------------------------------------------

struct Received {
  enum Status {
    data,         // `size` bytes from `from`: datagrams of `segment` bytes, the last may be shorter
    would_block,  // nothing queued
    retry,        // interrupted, or an error report of an earlier send (ICMP unreachable): go on
    failed,       // `error` says why
  } status;
  size_t size = 0;
  size_t segment = 0;
  udp::endpoint from;
  std::string error;
};

// Receives what is queued for `s` into `buf`: one datagram, or with receive offload a run of them.
Received receive(NativeSocket s, std::span<uint8_t> buf);

enum class SendStatus {
  sent,                 // handed to the kernel
  would_block,          // the send buffer is full; nothing was sent
  offload_unsupported,  // only with segment > 0: the system cannot segment; nothing was sent
  lost,                 // refused for another reason (EMSGSIZE among them): counts as lost on the path
};

// Sends `len` bytes to `to`: as one datagram (segment 0), or as datagrams of `segment` bytes (the
// last may be shorter) in one call with segmentation offload.
SendStatus send(NativeSocket s, const udp::endpoint& to, const uint8_t* data, size_t len, size_t segment);

// --- interfaces ------------------------------------------------------------------------------------

// The addresses of the local interfaces that are up, of one family (IPv4 or IPv6), in the
// system's order; IPv6 link-local addresses are left out (they need a scope to be dialed).
std::vector<boost::asio::ip::address> interface_addresses(bool ipv4);

}  // namespace libp2p::detail::platform
