/* libnoflush.so, for the negative controls of the power-cut campaigns only:
 *
 *   LD_PRELOAD=/path/to/libnoflush.so PROGRAM [ARGS...]
 *
 * makes fsync(2) and fdatasync(2) succeed at once without asking the kernel to write or flush
 * anything, so that a program's own flushes are switched off while its code and build stay
 * exactly as shipped. A descriptor that is not open still fails with EBADF. sync(2) is left
 * alone. Never installed, never loaded by any product program on its own. */
#include <errno.h>
#include <fcntl.h>

/* Visible on purpose: these definitions must win over the C library's. */
#define NOFLUSH_EXPORT __attribute__((visibility("default")))

static int noflush(int fd) {
  if (fcntl(fd, F_GETFD) < 0) return -1; /* errno is EBADF, as the real call would set */
  return 0;
}

NOFLUSH_EXPORT int fsync(int fd) { return noflush(fd); }
NOFLUSH_EXPORT int fdatasync(int fd) { return noflush(fd); }
