#include "updater/hooks.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/proc.h"

namespace {

const char kModule[] = "updater_hook";
const char kSystemVersionFile[] = "/etc.defaults/VERSION";

// Nothing to prepare for this version; kept so the pre-hook path is always
// exercised.
int NoOpPreHook() { return 0; }

// The installed build number, or 0 when it cannot be read or is not a
// decimal number.
uint32_t InstalledBuild() {
  char szBuild[16];
  memset(szBuild, 0, sizeof szBuild);
  if (KLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 1) {
    KLOG_ERR(kModule, "Failed to get buildnum from %s", kSystemVersionFile);
    return 0;
  }
  if (!isdigit(static_cast<unsigned char>(szBuild[0]))) return 0;
  return static_cast<uint32_t>(strtoul(szBuild, nullptr, 10));
}

}  // namespace

const UPDT_HOOK gUpdtPreHooks[] = {
    {0, NoOpPreHook, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gUpdtPostHooks[] = {
    {0, nullptr, 0},
};

int UPDTRunAction(UPDT_HOOK_ACTION action) {
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    KLOG_ERR(kModule, "fork failed");
    return -1;
  }
  if (pid == 0) {
    // No exit handlers, no second flush of the parent's buffered output.
    _exit(action());
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 0;
  // A hook that crashed did not do its work: that is a failure, never 0.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

int UPDTRunHook(const UPDT_HOOK *pHook, uint32_t uBuild) {
  if (!pHook || !pHook->action) {
    KLOG_ERR(kModule, "bad parameter");
    return -1;
  }
  if (pHook->version != 0) {
    if (pHook->version < uBuild) return 0;
    KLOG_ERR(kModule, "execute hook action for version: %d", static_cast<int>(pHook->version));
  }
  int nRet = UPDTRunAction(pHook->action);
  if (nRet != 0) {
    KLOG_ERR(kModule, "failed to execute action: %d", static_cast<int>(pHook->version));
    return nRet;
  }
  return 0;
}

int UPDTRunHookTable(const UPDT_HOOK *pTable, int blPre) {
  uint32_t uBuild = InstalledBuild();
  for (const UPDT_HOOK *p = pTable; p && p->action; p++) {
    int nRet = UPDTRunHook(p, uBuild);
    if (nRet == 0) continue;
    if (!blPre) {
      KLOG_ERR(kModule, "post-hook of version %d failed, err=%d", static_cast<int>(p->version),
               nRet);
    } else if (p->type == UPDT_HOOK_HARD) {
      KLOG_ERR(kModule, "upgrade flow is interruptted by hard type pre-hook, err=%d", nRet);
      return nRet;
    }
  }
  return 0;
}

int UPDTRunHooks(int blPre) { return UPDTRunHookTable(blPre ? gUpdtPreHooks : gUpdtPostHooks, blPre); }
