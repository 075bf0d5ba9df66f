/* Preloaded into pulsefold-node by bench/netns/slow_files: every write(2) to a regular file
   takes SLOW_WRITE_MS (default 50) milliseconds longer, as on a slow or loaded file system.
   Pipes and sockets (the node's output, its datagrams) are not delayed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const char* ms = getenv("SLOW_WRITE_MS");
    const long delay = ms ? atol(ms) : 50;
    struct timespec t = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  return real(fd, buf, count);
}
