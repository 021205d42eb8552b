#include "boot/boot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"
#include "lib/volume.h"

namespace {

const char kModule[] = "boot/boot_lock";
const char kUsbBootModule[] = "manutil/manutil_is_usb_boot";

// The process that took the lock, and the one that raised the install
// count. A forked child inherits neither: SEM_UNDO does not pass to it.
pid_t gSemHolder = 0;
pid_t gCountRaiser = 0;

bool HoldsLock() { return gSemHolder == getpid(); }
bool RaisedCount() { return gCountRaiser == getpid(); }

// Writes "1" or "0" to the install count; true when the byte was written.
bool WriteInstallFlag(const char *szValue, const char *szWhat) {
  UniqueFd fd(open(KIVO_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
  if (!fd.Valid()) {
    KLOG_FN_AS(kModule, "failed to open %s", KIVO_INSTALL_FLAG);
    return false;
  }
  if (KLIBCProcWrite(fd.Get(), szValue, 1) != 1) {
    KLOG_FN_AS(kModule, "failed to %s refcnt on %s", szWhat, KIVO_INSTALL_FLAG);
    return false;
  }
  return true;
}

// Takes the lock, waiting while another program holds it. A process that
// already holds it does not wait for itself.
bool TakeLock() {
  if (HoldsLock()) return true;
  int nSemId = -1;
  if (!KIVOBootSemGet(&nSemId)) {
    KLIBCSyslog(LOG_ERR, "KIVOBootSemGet fail\n");
    return false;
  }
  struct sembuf op = {0, -1, SEM_UNDO};
  int nRet;
  while ((nRet = semop(nSemId, &op, 1)) != 0 && errno == EINTR) {
  }
  if (nRet != 0) {
    KLIBCSyslog(LOG_ERR, "semop fail semid %d errno %d\n", nSemId, errno);
    return false;
  }
  gSemHolder = getpid();
  return true;
}

// A mount of this very device on the mount point while this process holds
// the lock: a run that was killed (which unmounts nothing) left it, and a
// new mount on top would fail as busy. It is taken down to be mounted
// afresh; the device mounted anywhere else stays another program's.
void UnmountLeftOver(const char *szDevice) {
  // A left-over mount may have been stacked by more than one killed run.
  for (int i = 0; i < 8; ++i) {
    FS_INFO *pInfo = nullptr;
    bool blLeft = FSInfoGet(KIVO_BOOT_MOUNT_POINT, &pInfo) > 0 && pInfo &&
                  strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    if (!blLeft) return;
    KLOG_FN_AS(kModule, "%s was left mounted on %s, mounted afresh", szDevice,
               KIVO_BOOT_MOUNT_POINT);
    if (umount2(KIVO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
      KLOG_FN_AS(kModule, "failed to unmount %s (errno:%d)", KIVO_BOOT_MOUNT_POINT, errno);
      return;
    }
  }
}

int MountAs(const char *szDevice, const char *szType) {
  return mount(szDevice, KIVO_BOOT_MOUNT_POINT, szType, MS_SILENT, nullptr);
}

}  // namespace

int KIVOIsUsbBoot() {
  UniqueFile fp(fopen(KIVO_DYN_MODULE_FLAG, "re"));
  if (!fp) {
    KLOG_FN_AS(kUsbBootModule, "failed to open %s", KIVO_DYN_MODULE_FLAG);
    return 0;
  }
  char szLine[32];
  int nValue = 0;
  if (!fgets(szLine, sizeof szLine, fp.get()) || sscanf(szLine, "%d", &nValue) != 1) {
    KLOG_ERR(kUsbBootModule, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
    return 0;
  }
  return nValue != 0 ? 1 : 0;
}

int KIVOBootSemGet(int *pnSemId) {
  if (!pnSemId) return 0;
  int nSemId = semget(KIVO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (nSemId >= 0) {
    if (semctl(nSemId, 0, SETVAL, 1) != 0) return 0;
  } else {
    if (errno != EEXIST) return 0;
    nSemId = semget(KIVO_BOOT_SEM_KEY, 1, 0666);
    if (nSemId < 0) return 0;
  }
  *pnSemId = nSemId;
  return 1;
}

int KIVOBootSemRelease() {
  // Giving back a lock this process does not hold would let two programs in.
  if (!HoldsLock()) return 1;
  int nSemId = -1;
  if (!KIVOBootSemGet(&nSemId)) {
    KLIBCSyslog(LOG_ERR, "KIVOBootSemGet fail\n");
    return 0;
  }
  struct sembuf op = {0, 1, SEM_UNDO};
  if (semop(nSemId, &op, 1) != 0) {
    KLIBCSyslog(LOG_ERR, "semop fail semid %d errno %d\n", nSemId, errno);
    return 0;
  }
  gSemHolder = 0;
  return 1;
}

int KIVOBootRelease() {
  int nRet = 1;
  // Only a count this process raised is lowered.
  if (KIVOIsUsbBoot() && RaisedCount()) {
    if (WriteInstallFlag("0", "dec")) {
      gCountRaiser = 0;
    } else {
      nRet = 0;
    }
  }
  if (!KIVOBootSemRelease()) KLIBCSyslog(LOG_ERR, "Signal fail");
  return nRet;
}

int KIVOBootLock(const char *szDevice, int nMode) {
  const char *szDev = szDevice ? szDevice : KIVO_BOOT_DEVICE;
  if (nMode != 1) {
    // The mount point is never reached through a link.
    umount2(KIVO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
    KIVOBootRelease();
    return 0;
  }
  if (strlen(szDev) > KIVO_BOOT_DEVICE_MAX) {
    KLOG_FN_AS(kModule, "failed to mount boot device %.64s... %s (errno:%d)", szDev,
               KIVO_BOOT_MOUNT_POINT, ENAMETOOLONG);
    return -1;
  }

  // Without the semaphore the partition is changed without the lock.
  if (!TakeLock()) KLIBCSyslog(LOG_ERR, "Wait fail");

  if (HoldsLock() && !RaisedCount() && KIVOIsUsbBoot()) {
    if (WriteInstallFlag("1", "inc")) {
      gCountRaiser = getpid();
    } else {
      KIVOBootSemRelease();
    }
  }

  if (KLIBCTrustedDirMake(KIVO_BOOT_MOUNT_POINT) != 0) {
    KLOG_FN_AS(kModule, "failed to mkdir.");
    KIVOBootRelease();
    return -1;
  }

  if (HoldsLock()) UnmountLeftOver(szDev);
  if (MountAs(szDev, "ext2") == 0) return 0;
  if (errno != EBUSY) {
    if (MountAs(szDev, "vfat") == 0) return 0;
    if (errno != EBUSY) {
      KLOG_FN_AS(kModule, "failed to mount boot device %s %s (errno:%d)", szDev,
                 KIVO_BOOT_MOUNT_POINT, errno);
    }
  }
  // Busy: another program has the partition; it says so itself.
  KIVOBootRelease();
  return -1;
}

int KIVOBootPartitionUnlock() { return KIVOBootLock(KIVO_BOOT_DEVICE, 1); }

int KIVOBootPartitionLock() { return KIVOBootLock(KIVO_BOOT_DEVICE, 0); }
