/*
 * Wraps the Linux socket calls of the UDP transport. receive and send use recvmsg and sendmsg
 * without blocking and turn errno into statuses the caller acts on. receive reads the UDP_GRO
 * control message to learn the segment size of coalesced datagrams, and send attaches a
 * UDP_SEGMENT control message when asked to batch. The option setters report only success or the
 * system's reason.
 */
#include "platform.hpp"

#include "os_error/os_error.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libp2p::detail::platform {

bool enable_receive_offload(NativeSocket s) {
  int one = 1;
  return setsockopt(s, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
}

std::optional<std::string> set_dont_fragment(NativeSocket s, bool ipv6) {
  // IP_PMTUDISC_PROBE: the don't-fragment bit without the kernel's path MTU cap, so that path MTU
  // probes (RFC 9000 section 14.3) larger than the kernel's estimate still leave.
  int probe4 = IP_PMTUDISC_PROBE;
  // On an IPv6 socket this result is overwritten by the IPv6 pair below, so only those options
  // decide success, though the IPv4 option is still tried.
  bool ok = setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &probe4, sizeof probe4) == 0;
  if (ipv6) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    int one = 1;
    ok = setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6) == 0 &&
         setsockopt(s, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof one) == 0;
  }
  if (ok) return std::nullopt;
  return os_error::message(errno);
}

void set_buffer_sizes(NativeSocket s, int bytes) {
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Received receive(NativeSocket s, std::span<uint8_t> buf) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT);
  Received r{Received::data};
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.status = Received::would_block;
    } else if (errno == EINTR || errno == ECONNREFUSED) {
      r.status = Received::retry;
    } else {
      r.status = Received::failed;
      r.error = os_error::message(errno);
    }
    return r;
  }
  r.size = static_cast<size_t>(n);
  // Without a GRO message the whole read is one datagram: 1452 bytes read gives size and segment
  // 1452. If GRO reports 1452 and 4000 bytes were read, the caller splits them into 1452, 1452 and
  // 1096.
  r.segment = r.size;
  // With receive offload the kernel reports the size of the coalesced datagrams.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int gs = 0;
      std::memcpy(&gs, CMSG_DATA(cm), sizeof gs);
      if (gs > 0) r.segment = static_cast<size_t>(gs);
    }
  }
  std::memcpy(r.from.data(), &from, std::min<size_t>(msg.msg_namelen, sizeof(sockaddr_storage)));
  r.from.resize(msg.msg_namelen);
  return r;
}

SendStatus send(NativeSocket s, const udp::endpoint& to, const uint8_t* data, size_t len, size_t segment) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  // With segment 0 no control message is attached, and msg_control stays null from the
  // zero-initialised msghdr.
  if (segment > 0) {
    // UDP generic segmentation offload: the kernel cuts the buffer into datagrams of `segment`.
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  ssize_t r;
  // EINTR means nothing left, so the same message is sent again; every other result is classified
  // once below.
  do {
    r = sendmsg(s, &msg, 0);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) return SendStatus::sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::would_block;
  // These errors count as a missing offload only when a segment was requested, so the caller can
  // resend the same bytes one datagram at a time.
  if (segment > 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
    return SendStatus::offload_unsupported;
  return SendStatus::lost;
}

std::vector<boost::asio::ip::address> interface_addresses(bool ipv4) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  // A failed getifaddrs yields an empty list, not an error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (ipv4 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(boost::asio::ip::address_v4(b));
    } else if (!ipv4 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(boost::asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace libp2p::detail::platform
