#include "updater/util.h"

#include <stdlib.h>
#include <sys/wait.h>

#include "lib/log.h"

int UPDTExecute(const char *szCmd) {
  if (!szCmd) return -1;
  int nStatus = system(szCmd);
  if (nStatus == -1) {
    KLOG_ERR(UPDT_UTIL_MODULE, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
             szCmd, -1);
    return -1;
  }
  // A command killed by a signal did not finish its work: a decompressor or
  // copy stopped half-way must not count as done.
  int nRet = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  if (nRet != 0) {
    KLOG_ERR(UPDT_UTIL_MODULE, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
             szCmd, nRet);
    return -1;
  }
  return 0;
}
