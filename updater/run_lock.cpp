#include "updater/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/trusted_file.h"

namespace {

const char kModule[] = "updater";

// The held lock's descriptor, kept until the process ends.
int gfdRunLock = -1;

}  // namespace

int UPDTRunLockTake() {
  if (gfdRunLock >= 0) return 0;
  int fd = KLIBCTrustedOpenPrivate(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT);
  if (fd < 0) {
    KLOG_ERR(kModule, "Failed to open %s [%m], going on without it", UPDT_RUN_LOCK_FILE);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    KLOG_ERR(kModule, "Another updater holds %s, waiting for it to end", UPDT_RUN_LOCK_FILE);
    int nRet;
    while ((nRet = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (nRet != 0) {
      KLOG_ERR(kModule, "Failed to lock %s [%m], going on without it", UPDT_RUN_LOCK_FILE);
      close(fd);
      return -1;
    }
  }
  gfdRunLock = fd;
  return 0;
}
