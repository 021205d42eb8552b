#include "version/capacity.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/volume.h"
#include "runbase/context.h"
#include "runbase/disk_device.h"
#include "runbase/partition_config.h"
#include "runbase/util.h"
#include "version/upgrade_path.h"

namespace {

const char kModule[] = "updater";

#define SYSTEM_DISK "/dev/sda"

// The only sizes (sectors) of partition 1 that count as resizable.
const int64_t kResizableSectors[] = {530082, 273042};

const char kSystemPartitionMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

// Compared characters of the platform identifiers.
const size_t kcchUnique = 128;

// Size of the RAID system partition in KiB; false when it cannot be measured.
bool RaidCapacity(uint64_t *pullKiB) {
  int fd = open(KIVO_SYS_DEVICE_RAID, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KLOG_ERR(kModule, "Failed to open [%s]", KIVO_SYS_DEVICE_RAID);
    return false;
  }
  uint64_t cbDevice = 0;
  static_assert(sizeof cbDevice == 8, "BLKGETSIZE64 writes 8 bytes, also on i386");
  bool blOk = ioctl(fd, BLKGETSIZE64, &cbDevice) == 0;
  if (!blOk) KLOG_ERR(kModule, "Failed to ioctl get size [BLKGETSIZE64]");
  close(fd);
  *pullKiB = cbDevice >> 10;
  return blOk;
}

// Capacity of partition 1 of the system disk in KiB.
bool DiskCapacity(uint64_t *pullKiB) {
  uint64_t ullStart = 0;
  uint32_t uType = 0;
  int64_t llSectors = RCPartitionConfigs(1, SYSTEM_DISK, &ullStart, &uType);
  if (llSectors < 0) {
    KLOG_ERR(kModule, "RCPartitionConfigs(/dev/sda1) failed");
    return false;
  }
  *pullKiB = IsSystemPartitionResizable(llSectors) ? UPDT_RESIZABLE_CAPACITY_KIB
                                                   : static_cast<uint64_t>(llSectors) / 2;
  return true;
}

// The volume part of the analysis: an ordinary volume must have room for
// twice the package archive. 0, or UPDT_ERR_NO_SPACE (message noted).
int CheckVolumeSpace(const PATCH_VERSION_INFO *pPatch, UPDT_NOTES *pNotes) {
  // Saturated: a doubled size that wraps around would let any volume pass.
  const uint64_t ullPackage = pPatch->ullPackageExtractSize;
  const uint64_t ullNeed = ullPackage > UINT64_MAX / 2 ? UINT64_MAX : 2 * ullPackage;
  VOLUME_ROOM room;
  int nWalk = UPDTFindVolumeRoom(ullNeed, &room);
  if (nWalk == -2) {
    KLOG_ERR(kModule, "Failed to enumerate file system path, errno=%d \n", KLIBCErrorGet());
  }
  if (nWalk == 0) {
    if (room.nVolume != room.nExternal) {
      KLOG_ERR(kModule, "[%s] Find [%d] internal volume, external volume count= [%d]",
               "CheckPackageSize", room.nVolume, room.nExternal);
    }
    // USB, SATA and other external volumes never hold the archives, so a
    // system with only those passes.
    if (room.blFound || room.nVolume == room.nExternal) {
      KLOG_ERR(kModule, "%s, err=%d", "CheckPackageSize", 0);
      return 0;
    }
    char szMsg[256];
    snprintf(szMsg, sizeof(szMsg),
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
             "available.",
             // NOLINTNEXTLINE(bugprone-integer-division): whole MiB, the next one up
             static_cast<double>(ullNeed / 1024 + 1));
    // A failure to write it is logged; the result stands.
    snprintf(pNotes->szMessage, sizeof pNotes->szMessage, "%s", szMsg);
    pNotes->blLogMessageFailure = 1;
  }
  KLOG_ERR(kModule, "%s, err=%d", "CheckPackageSize", -1);
  return UPDT_ERR_NO_SPACE;
}

// The network-install part: the version rules once more, against the
// system on disk. 0 or the run's error code.
int CheckSystemOnDisk(int blNetworkInstall, const PATCH_VERSION_INFO *pPatch) {
  char szDevice[32];
  if (KIVODiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0 || UPDTMountRoot(szDevice) != 0) {
    KLOG_ERR(kModule, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return UPDT_ERR_MOUNT_ROOT;
  }
  // A system on disk without readable version files does not block the
  // installer: it may be a fresh or broken installation being replaced.
  VERSION_INFO sys;
  memset(&sys, 0, sizeof(sys));
  int nErr = 0;
  if (UPDTReadSystemVersion(UPDT_ROOT_MOUNT_POINT, &sys, &nErr) != 0) return 0;
  if (UPDTCheckUpgradePath(&sys, pPatch, blNetworkInstall, 1, &nErr) != 0) return nErr;
  return 0;
}

}  // namespace

int UPDTAnalysePatch(int blNetworkInstall, PATCH_VERSION_INFO *pPatch, UPDT_NOTES *pNotes) {
  int nErr = 0;
  if (UPDTReadPatchVersion(gUpdtCtx.gszPatchDir, pPatch, &nErr) != 0) return nErr;

  // A size beyond the signed range turns negative here and never fits.
  if (!CheckSystemPartitionSize(static_cast<int64_t>(pPatch->ullExtractSize))) {
    snprintf(pNotes->szMessage, sizeof pNotes->szMessage, "%s", kSystemPartitionMessage);
    pNotes->blLogMessageFailure = 1;
    return UPDT_ERR_NO_SPACE;
  }

  VERSION_INFO sys;
  memset(&sys, 0, sizeof(sys));
  if (UPDTReadSystemVersion("/", &sys, &nErr) != 0) return nErr;
  if (UPDTDecideUpgradePath(&sys, pPatch, blNetworkInstall, 0, &nErr, pNotes) != 0) return nErr;

  if (strncmp(sys.szUnique, pPatch->szUnique, kcchUnique) != 0) {
    KLOG_ERR(kModule, "Org Unique = [%s], New Unique=[%s]", sys.szUnique, pPatch->szUnique);
    return UPDT_ERR_UNIQUE;
  }
  if (sys.nBuildNumber > UPDT_LAST_VOLUME_CHECK_BUILD) return 0;
  return CheckVolumeSpace(pPatch, pNotes);
}

int IsSystemPartitionResizable(int64_t llSectors) {
  uint64_t ullStart = 0;
  uint32_t uType = 0;
  if (RCPartitionConfigs(3, SYSTEM_DISK, &ullStart, &uType) < 0) {
    KLOG_ERR(kModule, "RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (ullStart <= UPDT_RESIZABLE_PART3_START) {
    KLOG_ERR(kModule, "System Partition is not resizeable. (%llu)",
             static_cast<unsigned long long>(ullStart));
    return 0;
  }
  for (int64_t llSize : kResizableSectors) {
    if (llSectors == llSize) return 1;
  }
  return 0;
}

int CheckSystemPartitionSize(int64_t llNeedKiB) {
  uint64_t ullCapacity = 0;
  bool blMeasured = KIVODiskSupportRaid() ? RaidCapacity(&ullCapacity) : DiskCapacity(&ullCapacity);
  if (!blMeasured) return 0;

  // The capacity counts in 32 bits, as it always has on the appliance.
  const uint32_t uCapacity = static_cast<uint32_t>(ullCapacity);
  if (llNeedKiB >= 0 && llNeedKiB <= static_cast<int64_t>(uCapacity) - UPDT_SYSTEM_MARGIN_KIB) {
    return 1;
  }
  // A need that cannot be stated in the signed range shows as its maximum.
  const long long llWanted = (llNeedKiB < 0 || llNeedKiB > LLONG_MAX - UPDT_SYSTEM_MARGIN_KIB)
                                 ? LLONG_MAX
                                 : llNeedKiB + UPDT_SYSTEM_MARGIN_KIB;
  KLOG_ERR(kModule, "System Partition is not sufficient. (%lu < %lld)",
           static_cast<unsigned long>(uCapacity), llWanted);
  return 0;
}

int UPDTFindVolumeRoom(uint64_t ullNeedKiB, VOLUME_ROOM *pRoom) {
  memset(pRoom, 0, sizeof(*pRoom));
  SZ_LIST *pList = KLIBCListAlloc(1024);
  if (!pList) return -1;
  FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
  if (FSPathEnum(&filter, &pList) < 0) {
    KLIBCListFree(pList);
    return -2;
  }
  pRoom->nVolume = pList->nItem;
  for (int i = 0; i < pList->nItem; ++i) {
    const char *szMount = pList->rgpszItem[i];
    VOLUME_PATH_INFO info = {0, 0};
    KLIBCVolumePathParse(szMount, &info);
    if (info.nType != VOLUME_TYPE_INTERNAL) {
      ++pRoom->nExternal;
      continue;
    }
    if (FSGetAvailSize(szMount) / 1024 > ullNeedKiB) {
      pRoom->blFound = 1;
      break;
    }
  }
  KLIBCListFree(pList);
  return 0;
}

int CheckPackageSize(int blNetworkInstall, PATCH_VERSION_INFO *pPatch) {
  if (!pPatch) return UPDT_ERR_PATCH_VERSION;
  memset(pPatch, 0, sizeof(*pPatch));
  UPDT_NOTES notes = {};
  int nResult = UPDTAnalysePatch(blNetworkInstall, pPatch, &notes);
  return UPDTFinishAnalysis(blNetworkInstall, nResult, pPatch, &notes);
}

int UPDTFinishAnalysis(int blNetworkInstall, int nResult, const PATCH_VERSION_INFO *pPatch,
                       const UPDT_NOTES *pNotes) {
  UPDTWriteNotes(pNotes);
  if (nResult == 0 && blNetworkInstall) nResult = CheckSystemOnDisk(blNetworkInstall, pPatch);
  // Also when this run did not mount it: nothing of the installer's may
  // stay mounted there.
  if (blNetworkInstall) UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return nResult;
}
