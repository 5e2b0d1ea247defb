// Preloaded (LD_PRELOAD) by the refused-send tests: a socket whose send buffer is full for one
// datagram. refuse_next_send_from_port(P) makes the next sendmsg on a socket bound to UDP port P
// fail with EAGAIN, as a full send buffer does; every other call goes to the C library.
// refused_sends() counts the refusals made. The test finds both through dlsym.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>

static atomic_int armed_port;  // 0: nothing armed
static atomic_int refusals;

void refuse_next_send_from_port(int port) {
  atomic_store(&armed_port, port);
}

int refused_sends(void) {
  return atomic_load(&refusals);
}

static int local_port(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, (struct sockaddr*)&ss, &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in*)&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6*)&ss)->sin6_port);
  return -1;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
  static sendmsg_fn next = 0;
  int port = atomic_load(&armed_port);
  if (port != 0 && local_port(fd) == port && atomic_compare_exchange_strong(&armed_port, &port, 0)) {
    atomic_fetch_add(&refusals, 1);
    errno = EAGAIN;
    return -1;
  }
  if (!next) next = (sendmsg_fn)dlsym(RTLD_NEXT, "sendmsg");
  return next(fd, msg, flags);
}
