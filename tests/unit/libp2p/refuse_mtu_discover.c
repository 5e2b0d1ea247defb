// Preloaded (LD_PRELOAD) by the refused-don't-fragment test: setsockopt refuses IP_MTU_DISCOVER with
// EPERM, as some hosts do (sandboxes and containers that filter socket options), and passes every
// other option on to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  typedef int (*setsockopt_fn)(int, int, int, const void*, socklen_t);
  static setsockopt_fn next = 0;
  if (level == IPPROTO_IP && name == IP_MTU_DISCOVER) {
    errno = EPERM;
    return -1;
  }
  if (!next) next = (setsockopt_fn)dlsym(RTLD_NEXT, "setsockopt");
  return next(fd, level, name, value, len);
}
