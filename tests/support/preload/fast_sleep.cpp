// Preloaded into programs that the end-to-end tests run: sleep(n) waits
// n × 10 ms instead of n seconds, and each call's n is appended as a line to
// the file named by FAST_SLEEP_LOG (when set). The program's own pauses (the
// verification pause of the boot images, the unpack polling) keep their
// order and count while the suite stays fast, and a test can see them.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" unsigned int sleep(unsigned int seconds) {
  if (const char *log = getenv("FAST_SLEEP_LOG")) {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dprintf(fd, "%u\n", seconds);
      close(fd);
    }
  }
  struct timespec ts = {0, static_cast<long>(seconds % 100) * 10 * 1000 * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
  return 0;
}
