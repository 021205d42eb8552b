#include "runbase/util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "lib/log.h"
#include "lib/shell.h"
#include "lib/volume.h"
#include "runbase/context.h"
#include "runbase/stop_signal.h"

int UPDTShellWaitStatus(const char *szCmd) {
  if (!szCmd) return -1;
  const int nStatus = system(szCmd);
  // system() ignores SIGINT meanwhile: a Ctrl-C that ended the command is
  // the run's stop request all the same.
  UPDTStopSignalOfCommand(nStatus);
  return nStatus;
}

int UPDTShellExitStatus(const char *szCmd) {
  int nStatus = UPDTShellWaitStatus(szCmd);
  // A command killed by a signal did not finish its work: a decompressor or
  // copy stopped half-way must not count as done.
  if (nStatus == -1 || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus);
}

int UPDTExecute(const char *szCmd) {
  if (!szCmd) return -1;
  int nRet = UPDTShellExitStatus(szCmd);
  if (nRet != 0) {
    KLOG_ERR(UPDT_UTIL_MODULE, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
             szCmd, nRet);
    return -1;
  }
  return 0;
}

namespace {

// Quoted form of a device path or mount point for a command line.
using QuotedPath = char[KLIBC_SHELL_QUOTED_SIZE(256)];

}  // namespace

int UPDTMountRoot(const char *szDevPath) {
  if (!szDevPath) {
    KLOG_ERR(UPDT_UTIL_MODULE, "bad parameters");
    return -1;
  }
  char szCmd[2 * sizeof(QuotedPath) + 64];
  QuotedPath szQuotedDev, szQuotedDir;
  if (KLIBCShellQuote(szDevPath, szQuotedDev, sizeof(szQuotedDev)) < 0 ||
      KLIBCShellQuote(UPDT_ROOT_MOUNT_POINT, szQuotedDir, sizeof(szQuotedDir)) < 0) {
    KLOG_ERR(UPDT_UTIL_MODULE, "bad parameters");
    return -1;
  }

  snprintf(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1", szQuotedDir);
  errno = 0;
  int nRet = UPDTShellExitStatus(szCmd);
  if (nRet != 0 && errno != EEXIST) {
    KLOG_ERR(UPDT_UTIL_MODULE, "fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
    return nRet;
  }

  FS_INFO *pInfo = nullptr;
  bool blMounted = FSInfoGet(UPDT_ROOT_MOUNT_POINT, &pInfo) > 0 && pInfo &&
                   strcmp(pInfo->szDevice, szDevPath) == 0;
  FSInfoFree(pInfo);
  if (blMounted) {
    KLOG_ERR(UPDT_UTIL_MODULE, "already mounted. dev=%s, path=%s", szDevPath,
             UPDT_ROOT_MOUNT_POINT);
    return 0;
  }

  snprintf(szCmd, sizeof(szCmd), "/bin/mount %s %s", szQuotedDev, szQuotedDir);
  nRet = UPDTShellExitStatus(szCmd);
  if (nRet != 0) {
    KLOG_ERR(UPDT_UTIL_MODULE, "mount root partition failed. devPath=%s, path=%s", szDevPath,
             UPDT_ROOT_MOUNT_POINT);
  }
  return nRet;
}

int UPDTUmount(const char *szMountPoint) {
  QuotedPath szQuoted;
  if (!szMountPoint || KLIBCShellQuote(szMountPoint, szQuoted, sizeof(szQuoted)) < 0) {
    KLOG_ERR(UPDT_UTIL_MODULE, "bad parameters");
    return -1;
  }
  char szCmd[sizeof(QuotedPath) + 32];
  // The installer ramdisk forces the unmount; the running system takes the
  // mounts below it along.
  if (gUpdtCtx.gblNetworkInstall) {
    snprintf(szCmd, sizeof(szCmd), "/bin/umount -f %s", szQuoted);
  } else {
    snprintf(szCmd, sizeof(szCmd), "/bin/umount -R %s", szQuoted);
  }
  return UPDTShellExitStatus(szCmd);
}
