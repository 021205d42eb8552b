#include "updater/reboot.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/auto_power_on.h"
#include "lib/kivobios.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "runbase/util.h"

namespace {

const char kModule[] = "updater_reboot";
const char kRebootBackup[] = UPDT_REBOOT_PATH ".bak";

// "/initrd" exists on the running system and not in the installer ramdisk.
bool RunningSystem() { return access("/initrd", F_OK) == 0; }

// Exit status of "/bin/cp -af SRC DST" (fixed paths, nothing to quote).
int CopyCommand(const char *szSrc, const char *szDst) {
  char szCmd[128];
  snprintf(szCmd, sizeof szCmd, "/bin/cp -af %s %s", szSrc, szDst);
  return UPDTShellExitStatus(szCmd);
}

// poweroff and halt on the running system: copies of the saved reboot while
// it is replaced, links to it again after the undo.
int CopyOfSavedReboot(const char *szPath) { return CopyCommand(kRebootBackup, szPath); }

int LinkToReboot(const char *szPath) {
  char szCmd[128];
  snprintf(szCmd, sizeof szCmd, "/bin/ln -s %s %s", UPDT_REBOOT_PATH, szPath);
  return UPDTShellExitStatus(szCmd);
}

bool RemoveOriginal(const char *szPath) { return unlink(szPath) == 0; }

// Removal for the undo: a command that a half-done replacement already
// removed (or never created) counts as removed, so the backup still gets
// put back.
bool RemoveReplaced(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

// One of the power commands and the lines that report its two steps.
struct POWER_COMMAND {
  const char *szPath;
  const char *szRemoveFailed;
  const char *szMakeFailed;
};

const POWER_COMMAND kReplacePowerCommands[] = {
    {UPDT_POWEROFF_PATH, "failed to remove original poweroff.", "failed to create new poweroff."},
    {UPDT_HALT_PATH, "failed to remove original halt.", "failed to create new halt."},
};

const POWER_COMMAND kRestorePowerCommands[] = {
    {UPDT_POWEROFF_PATH, "failed to remove replaced poweroff.", "failed to restore poweroff."},
    {UPDT_HALT_PATH, "failed to remove replaced halt.", "failed to restore halt."},
};

// Removes poweroff and halt, then makes both anew. 0; -1 when a removal
// fails; or the exit status of the failing command.
int RemakePowerCommands(const POWER_COMMAND (&rgCommand)[2], bool (*pfnRemove)(const char *),
                        int (*pfnMake)(const char *)) {
  for (const POWER_COMMAND &c : rgCommand) {
    if (!pfnRemove(c.szPath)) {
      KLOG_ERR(kModule, "%s", c.szRemoveFailed);
      return -1;
    }
  }
  for (const POWER_COMMAND &c : rgCommand) {
    int nRet = pfnMake(c.szPath);
    if (nRet != 0) {
      KLOG_ERR(kModule, "%s", c.szMakeFailed);
      return nRet;
    }
  }
  return 0;
}

// Five checks a second apart for the hardware daemon to go away, then
// SIGKILL: it may hold the hardware-control device.
void WaitForBexmd() {
  int nPid = KLIBCPidFileRead(UPDT_BEXMD_PID_FILE);
  if (nPid <= 0) return;
  for (int nLeft = 5; nLeft > 0; nLeft--) {
    if (!KLIBCProcIsAlive(nPid)) return;
    KLOG_ERR(kModule, "Waiting for bexmd terminatation --- %d", nLeft);
    sleep(1);
  }
  KLOG_ERR(kModule, "Send SIGKILL to Bexmd");
  kill(nPid, SIGKILL);
  sleep(3);
}

// The hardware clock of "/dev/kivobios" (the installer ramdisk's time).
int ReadHardwareClock(KIVOBIOS_CLOCK *pClock) {
  UniqueFd fd(open(KIVOBIOS_DEVICE, O_RDWR));
  if (!fd.Valid()) {
    KLOG_ERR(kModule, "Failed to get device.");
    return -1;
  }
  memset(pClock, 0, sizeof *pClock);
  if (ioctl(fd.Get(), KIVOBIOS_REQ_CLOCK_GET, pClock) < 0) {
    KLOG_ERR(kModule, "Failed to get current time.");
    return -1;
  }
  return 0;
}

}  // namespace

int UPDTReplaceReboot() {
  if (rename(UPDT_REBOOT_PATH, kRebootBackup) != 0) {
    KLOG_ERR(kModule, "failed to backup reboot binary.");
    return -1;
  }
  if (RunningSystem()) {
    int nRet = RemakePowerCommands(kReplacePowerCommands, RemoveOriginal, CopyOfSavedReboot);
    if (nRet != 0) return nRet;
  }
  int nRet = CopyCommand("updater", UPDT_REBOOT_PATH);
  if (nRet != 0) {
    KLOG_ERR(kModule, "failed to create new reboot.");
    return nRet;
  }
  return 0;
}

int UPDTRestoreReboot() {
  struct stat st;
  if (lstat(kRebootBackup, &st) != 0) {
    KLOG_ERR(kModule, "backup file does not exist.");
    return -1;
  }
  if (!RemoveReplaced(UPDT_REBOOT_PATH)) {
    KLOG_ERR(kModule, "failed to remove replaced reboot.");
    return -1;
  }
  if (rename(kRebootBackup, UPDT_REBOOT_PATH) != 0) {
    KLOG_ERR(kModule, "failed to restore reboot binary.");
    return -1;
  }
  if (!RunningSystem()) return 0;
  return RemakePowerCommands(kRestorePowerCommands, RemoveReplaced, LinkToReboot);
}

void UPDTNextPowerOnTime(int nHour, int nMinute, int nSecond, int nLeadMinutes, int *pnHour,
                         int *pnMinute) {
  int nNewMinute = nMinute + nLeadMinutes;
  if (nSecond > 29) nNewMinute++;
  int nNewHour = nHour;
  if (nNewMinute > 59) {
    nNewHour++;
    nNewMinute -= 60;
  }
  if (nNewHour > 23) nNewHour -= 24;
  *pnHour = nNewHour;
  *pnMinute = nNewMinute;
}

int UPDTSetNextPowerOn() {
  WaitForBexmd();

  int nHour, nMinute, nSecond, nLead;
  if (!RunningSystem()) {
    KIVOBIOS_CLOCK clock;
    if (ReadHardwareClock(&clock) != 0) return -1;
    nHour = clock.uHour;
    nMinute = clock.uMinute;
    nSecond = clock.uSecond;
    nLead = 1;
  } else {
    time_t now = time(nullptr);
    struct tm tmNow;
    memset(&tmNow, 0, sizeof tmNow);
    localtime_r(&now, &tmNow);
    nHour = tmNow.tm_hour;
    nMinute = tmNow.tm_min;
    nSecond = tmNow.tm_sec;
    nLead = 2;
  }

  KLIBC_POWER_ON_SCHEDULE schedule;
  memset(&schedule, 0, sizeof schedule);
  schedule.nCount = 1;
  schedule.nEnabled = 1;
  int nNextHour, nNextMinute;
  UPDTNextPowerOnTime(nHour, nMinute, nSecond, nLead, &nNextHour, &nNextMinute);
  schedule.rgEntry[0].uHour = static_cast<uint8_t>(nNextHour);
  schedule.rgEntry[0].uMinute = static_cast<uint8_t>(nNextMinute);
  schedule.rgEntry[0].uWeekdays = KLIBC_POWER_ON_EVERY_DAY;
  if (KLIBCAutoPowerOnSet(&schedule) != 0) {
    KLOG_ERR(kModule, "Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}

int UPDTRebootSubstitute(const char *szArgv0) {
  if (!szArgv0) {
    KLOG_ERR(kModule, "Invalid parameter.");
    return -1;
  }
  const char *szSlash = strrchr(szArgv0, '/');
  const char *szName = szSlash ? szSlash + 1 : szArgv0;
  if (strcmp(szName, "reboot") != 0) return 1;
  if (UPDTSetNextPowerOn() == 0) UPDTExecute(UPDT_POWEROFF_PATH);
  return 0;
}
