#include "flash/flash_plan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <memory>

#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"

uint32_t gEraseBlockSize = 0;

namespace {

constexpr const char *kModule = "flash_plan";
constexpr const char *kFisDirectory = "FIS Directory";
constexpr const char *kBootLoaderPartition = "RedBoot";
constexpr const char *kInitPatchInfo = "UPDTInitPatchInfo";
constexpr const char *kAdjustPartitionSize = "ErrUPDTAdjustPartitionSize";

// The flash addresses of the directory and of the boot loader; when a name
// occurs twice the last one counts, an absent name gives 0.
void ScanDirectory(const FIS_ENTRY *pEntries, int nEntries, uint32_t *pulDirBase,
                   uint32_t *pulDirSize, uint32_t *pulLoaderBase) {
  for (int i = 0; pEntries && i < nEntries; ++i) {
    char szEntry[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&pEntries[i], szEntry);
    if (strcasecmp(szEntry, kFisDirectory) == 0) {
      *pulDirBase = pEntries[i].ulFlashBase;
      *pulDirSize = pEntries[i].ulSize;
    } else if (strcasecmp(szEntry, kBootLoaderPartition) == 0) {
      *pulLoaderBase = pEntries[i].ulFlashBase;
    }
  }
}


// The boot loader is only rewritten on the model that needs the new one, and
// only over the old builds that carry the old one; everywhere else the
// installed boot loader stays.
bool BootLoaderWanted() {
  char szModel[32];
  memset(szModel, 0, sizeof szModel);
  if (KIVOHwModelGet(szModel, sizeof szModel) != 0) {
    KLOG_ERR(kModule, "Failed to get model");
    return false;
  }
  if (strncmp(szModel, UPDT_BOOT_LOADER_MODEL, strlen(UPDT_BOOT_LOADER_MODEL)) != 0) return false;
  char szBuild[16];
  memset(szBuild, 0, sizeof szBuild);
  if (KLIBCFileGetKeyValue(UPDT_SYSTEM_VERSION_FILE, "buildnumber", szBuild, sizeof szBuild, 0) <
      1) {
    KLOG_ERR(kModule, "Failed to get build number");
    return false;
  }
  return atoi(szBuild) <= UPDT_BOOT_LOADER_MAX_BUILD;
}

}  // namespace

const char *SzUPDTGetDeviceByName(const char *szName) {
  if (!szName) {
    KLOG_FN("parameter error");
    return nullptr;
  }
  for (const DEV_MAP_ENTRY *p = gUpdtCtx.gDevMap;
       p < gUpdtCtx.gDevMap + UPDT_DEV_MAP_SLOTS && p->szName; ++p) {
    if (strcasecmp(p->szName, szName) == 0) return p->szDevice;
  }
  KLOG_FN("unknown partition name [%s]", szName);
  return nullptr;
}

int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int nEntries) {
  if (!szName || !pEntries) {
    KLOG_FN("parameter error");
    return -1;
  }
  for (int i = 0; i < nEntries; ++i) {
    char szEntry[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&pEntries[i], szEntry);
    if (strcasecmp(szEntry, szName) == 0) return i;
  }
  KLOG_FN("unknown partition name [%s]", szName);
  return -1;
}

int UPDTIsFixedPartition(const char *szName) {
  if (!szName) return 0;
  return strcasecmp(szName, "vendor") == 0 || strcasecmp(szName, "RedBoot Config") == 0 ||
                 strcasecmp(szName, kFisDirectory) == 0
             ? 1
             : 0;
}

int UPDTIsDirectoryPartition(const char *szName) {
  const char *szDevice = szName ? SzUPDTGetDeviceByName(szName) : nullptr;
  return szDevice && strcmp(szDevice, gUpdtCtx.gszDevMtdPartition) == 0 ? 1 : 0;
}

int UPDTFlashExtentGet(const FIS_ENTRY *pEntries, int nEntries, UPDT_FLASH_EXTENT *pExtent) {
  *pExtent = UPDT_FLASH_EXTENT{0, 0};
  uint32_t ulDirBase = 0, ulDirSize = 0, ulLoaderBase = 0;
  ScanDirectory(pEntries, nEntries, &ulDirBase, &ulDirSize, &ulLoaderBase);
  // The directory lies above the boot loader; the flash spans both.
  if (ulDirSize == 0 || ulDirBase <= ulLoaderBase) return -1;
  const uint32_t ulFlashSize = ulDirBase + ulDirSize - ulLoaderBase;
  if (ulFlashSize == 0) return -1;
  *pExtent = UPDT_FLASH_EXTENT{ulLoaderBase, ulFlashSize};
  return 0;
}

int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries) {
  return UPDTInitPatchInfoExtent(pEntries, nEntries, nullptr);
}

// Logs as UPDTInitPatchInfo, the name its lines are known by.
int UPDTInitPatchInfoExtent(const FIS_ENTRY *pEntries, int nEntries, UPDT_FLASH_EXTENT *pExtent) {
  if (pExtent) *pExtent = UPDT_FLASH_EXTENT{0, 0};
  if (!pEntries || nEntries <= 0) {
    KLOG_FN_AS(kInitPatchInfo, "parameter error ");
    return -1;
  }
  const char *szFisDevice = SzUPDTGetDeviceByName(kFisDirectory);
  struct mtd_info_user info;
  if (!szFisDevice || KIVOMTDGetDeviceInfo(szFisDevice, &info, sizeof info) != 0) {
    KLOG_FN_AS(kInitPatchInfo, "fail to get device info");
    return -1;
  }
  return UPDTInitPatchInfoErase(pEntries, nEntries, info.erasesize, pExtent);
}

// Logs as UPDTInitPatchInfo: the appliance's log readers know its lines by
// that name, whether the erase size came from the device or not.
int UPDTInitPatchInfoErase(const FIS_ENTRY *pEntries, int nEntries, uint32_t ulEraseSize,
                           UPDT_FLASH_EXTENT *pExtent) {
  if (pExtent) *pExtent = UPDT_FLASH_EXTENT{0, 0};
  if (!pEntries || nEntries <= 0) {
    KLOG_FN_AS(kInitPatchInfo, "parameter error ");
    return -1;
  }
  gEraseBlockSize = ulEraseSize;
  if (gEraseBlockSize == 0) {
    KLOG_FN_AS(kInitPatchInfo, "gEraseBlockSize == 0");
    return -1;
  }
  const uint32_t ulErase = gEraseBlockSize;

  // The flash spans from the boot loader to the end of the directory.
  uint32_t ulDirBase = 0, ulDirSize = 0, ulLoaderBase = 0;
  ScanDirectory(pEntries, nEntries, &ulDirBase, &ulDirSize, &ulLoaderBase);
  if (ulDirSize == 0 || ulDirBase <= ulLoaderBase) {
    KLOG_FN_AS(kInitPatchInfo, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
            static_cast<unsigned long>(ulDirBase), static_cast<unsigned long>(ulLoaderBase),
            static_cast<unsigned long>(ulDirSize));
    KLOG_FN_AS(kInitPatchInfo, "flashsize == 0");
    return -1;
  }
  const uint32_t ulFlashSize = ulDirBase + ulDirSize - ulLoaderBase;
  if (ulFlashSize == 0) {
    KLOG_FN_AS(kInitPatchInfo, "flashsize == 0");
    return -1;
  }
  KLIBCSyslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", ulFlashSize, ulErase);
  if (pExtent) *pExtent = UPDT_FLASH_EXTENT{ulLoaderBase, ulFlashSize};

  if (gUpdtCtx.gnPatchInfo <= 0) return 0;
  uint64_t ullTotalBlocks = 0;
  for (int j = 0; j < gUpdtCtx.gnPatchInfo; ++j) {
    PATCH_INFO *p = &gUpdtCtx.gPatchInfo[j];
    int idx = GetIdxByName(p->part, pEntries, nEntries);
    if (idx < 0) {
      KLOG_FN_AS(kInitPatchInfo, "get idx of partition %d [%s] fail", j, p->part ? p->part : "");
      return -1;
    }
    const FIS_ENTRY &entry = pEntries[idx];

    struct stat64 st;
    bool blWrite = false;
    if (!p->file || stat64(p->file, &st) != 0) {
      KLOG_FN_AS(kInitPatchInfo, "file [%s] not included in the patch package ", p->file ? p->file : "");
    } else if (!S_ISREG(st.st_mode)) {
      // A directory cannot be copied, and a FIFO would block the copy for
      // good with the partition already erased: refuse before any device
      // is touched.
      KLOG_FN_AS(kInitPatchInfo, "file [%s] is not a regular file", p->file);
      return -1;
    } else if (st.st_size == 0) {
      // Nothing can be written from an empty image (the copy refuses a
      // length of 0), so every attempt would fail after the erase.
      KLOG_FN_AS(kInitPatchInfo, "file [%s] is empty", p->file);
      return -1;
    } else if (strcmp(p->file, UPDT_BOOT_LOADER_FILE) == 0 && !BootLoaderWanted()) {
      KLIBCSyslog(LOG_ERR, "Skipping %s due to the checksum matches", p->file);
    } else {
      blWrite = true;
    }

    uint64_t ullBlocks = 0;
    p->size = entry.ulSize;
    p->start = entry.ulFlashBase;
    p->resize = 0;
    if (blWrite) {
      const uint64_t ullFileSize = static_cast<uint64_t>(st.st_size);
      p->datalen = static_cast<uint32_t>(ullFileSize);
      ullBlocks = (ullFileSize + ulErase - 1) / ulErase;
      p->balance = static_cast<int32_t>(p->size / ulErase - ullBlocks);
      p->fneedupdate = 1;
    } else {
      p->datalen = entry.ulDataLength;
      p->balance = static_cast<int32_t>(p->size / ulErase -
                                        (static_cast<uint64_t>(p->datalen) + ulErase - 1) / ulErase);
      p->fneedupdate = 0;
    }
    ullTotalBlocks += ullBlocks;
    KLIBCSyslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
           "balance[%d] fneedupdate[%d]",
           p->part, p->file ? p->file : "", p->start, static_cast<int>(p->size),
           static_cast<unsigned long>(p->datalen), static_cast<int>(ullBlocks), p->balance,
           p->fneedupdate);
  }
  if (ullTotalBlocks > ulFlashSize / ulErase) {
    KLOG_FN_AS(kInitPatchInfo, "the binary size exceeds flash size limit(total = %d)",
            static_cast<int>(ullTotalBlocks));
    return -1;
  }
  // A partition is erased and written where the directory puts it: one that
  // leaves the flash or overlaps another one to be written would destroy
  // what lies there (a damaged directory), however well its own image
  // verifies.
  const uint64_t ullFlashEnd = static_cast<uint64_t>(ulLoaderBase) + ulFlashSize;
  for (int j = 0; j < gUpdtCtx.gnPatchInfo; ++j) {
    const PATCH_INFO &a = gUpdtCtx.gPatchInfo[j];
    if (a.fneedupdate != 1) continue;
    const uint64_t ullEnd = static_cast<uint64_t>(a.start) + a.size;
    if (a.start < ulLoaderBase || ullEnd > ullFlashEnd) {
      KLOG_FN_AS(kInitPatchInfo, "[%s] at 0x%08X size 0x%08X leaves the flash (0x%08X size 0x%08X)",
                 a.part, a.start, a.size, ulLoaderBase, ulFlashSize);
      return -1;
    }
    for (int k = 0; k < j; ++k) {
      const PATCH_INFO &b = gUpdtCtx.gPatchInfo[k];
      if (b.fneedupdate != 1 || a.size == 0 || b.size == 0) continue;
      if (a.start < static_cast<uint64_t>(b.start) + b.size && b.start < ullEnd) {
        KLOG_FN_AS(kInitPatchInfo, "[%s] at 0x%08X size 0x%08X overlaps [%s] at 0x%08X size 0x%08X",
                   a.part, a.start, a.size, b.part, b.start, b.size);
        return -1;
      }
    }
  }
  return 0;
}

int ErrUPDTAdjustPartitionSize(PATCH_INFO *pPlan, int nPlan) {
  return ErrUPDTAdjustPartitionSizeIn(pPlan, nPlan, nullptr);
}

// Logs as ErrUPDTAdjustPartitionSize, the name its lines are known by.
int ErrUPDTAdjustPartitionSizeIn(PATCH_INFO *pPlan, int nPlan, const UPDT_FLASH_EXTENT *pExtent) {
  if (!pPlan) {
    KLOG_FN_AS(kAdjustPartitionSize, "parameter error");
    return -1;
  }
  int i = 0;
  while (i < nPlan) {
    // Only a partition that is written needs room for its image; the others
    // keep their content where it is.
    if (pPlan[i].balance >= 0 || pPlan[i].fneedupdate != 1) {
      ++i;
      continue;
    }
    // A fixed partition never grows (the layout below leaves it alone): a
    // new image too big for it fails the plan before anything is erased.
    if (UPDTIsFixedPartition(pPlan[i].part)) {
      KLOG_FN_AS(kAdjustPartitionSize, "negative balance");
      return -1;
    }
    // The donor is the resizable partition with the most spare blocks (the
    // earlier one on a tie). A lender moves or shrinks and must be written
    // again, so only a partition with a new image lends. The boot loader
    // never lends: its partition would shrink and be rewritten although its
    // image may not be meant for this model.
    int nDonor = -1;
    for (int j = 0; j < nPlan; ++j) {
      const PATCH_INFO &c = pPlan[j];
      if (j == i || c.fneedupdate != 1 || UPDTIsFixedPartition(c.part)) continue;
      if ((c.part && strcasecmp(c.part, UPDT_BOOT_LOADER_FILE) == 0) ||
          (c.file && strcasecmp(c.file, UPDT_BOOT_LOADER_FILE) == 0)) {
        continue;
      }
      if (nDonor < 0 || c.balance > pPlan[nDonor].balance) nDonor = j;
    }
    if (nDonor < 0 || pPlan[nDonor].balance < 1) {
      KLOG_FN_AS(kAdjustPartitionSize, "negative balance");
      return -1;
    }
    pPlan[nDonor].resize -= 1;
    pPlan[nDonor].balance -= 1;
    pPlan[i].resize += 1;
    pPlan[i].balance += 1;
  }

  // Before any place or size changes, every resizable partition that moves
  // or changes size is checked. The block shift below assumes that they lie
  // one after the other in plan order, on erase-block boundaries, non-empty
  // and inside the flash; on any other layout a grown partition's erase
  // range would cover a partition that no dump restores (vendor data, the
  // boot loader). A partition without a new image has nothing to write at a
  // new place.
  const UPDT_FLASH_EXTENT flash = pExtent ? *pExtent : UPDT_FLASH_EXTENT{0, 0};
  const uint64_t ullFlashEnd = static_cast<uint64_t>(flash.ulBase) + flash.ulSize;
  int32_t nShift = 0;
  const PATCH_INFO *pPrev = nullptr;  // the resizable partition before, in plan order
  for (int k = 0; k < nPlan && pPlan[k].part; ++k) {
    const PATCH_INFO &e = pPlan[k];
    if (UPDTIsFixedPartition(e.part)) continue;
    if (nShift != 0 || e.resize != 0) {
      const uint64_t ullStart = e.start;
      const uint64_t ullEnd = ullStart + e.size;
      if (e.fneedupdate != 1) {
        KLOG_FN_AS(kAdjustPartitionSize, "[%s] has no new image and cannot move", e.part);
        return -1;
      }
      if (gEraseBlockSize == 0) {
        KLOG_FN_AS(kAdjustPartitionSize, "gEraseBlockSize == 0");
        return -1;
      }
      if (e.size == 0) {
        KLOG_FN_AS(kAdjustPartitionSize, "[%s] has size 0 and cannot move", e.part);
        return -1;
      }
      if (e.start % gEraseBlockSize != 0 || e.size % gEraseBlockSize != 0) {
        KLOG_FN_AS(kAdjustPartitionSize,
                   "[%s] at 0x%08X size 0x%08X is not on erase-block boundaries and cannot move",
                   e.part, e.start, e.size);
        return -1;
      }
      if (ullStart < flash.ulBase || ullEnd > ullFlashEnd) {
        KLOG_FN_AS(
            kAdjustPartitionSize,
            "[%s] at 0x%08X size 0x%08X leaves the flash (0x%08X size 0x%08X) and cannot move",
            e.part, e.start, e.size, flash.ulBase, flash.ulSize);
        return -1;
      }
      if (nShift != 0 &&
          (!pPrev || static_cast<uint64_t>(pPrev->start) + pPrev->size != ullStart)) {
        KLOG_FN_AS(kAdjustPartitionSize, "[%s] at 0x%08X does not follow [%s] and cannot move",
                   e.part, e.start, pPrev ? pPrev->part : "");
        return -1;
      }
    }
    nShift += e.resize;
    pPrev = &e;
  }

  // The resizable partitions lie one after the other: a block that moves
  // between two of them shifts every partition after the receiver.
  nShift = 0;
  for (int k = 0; k < nPlan && pPlan[k].part; ++k) {
    PATCH_INFO &e = pPlan[k];
    if (UPDTIsFixedPartition(e.part)) continue;
    if (nShift == 0 && e.resize == 0) continue;
    e.fneedupdate = 1;
    e.start += static_cast<uint32_t>(nShift) * gEraseBlockSize;
    e.size += static_cast<uint32_t>(e.resize) * gEraseBlockSize;
    nShift += e.resize;
  }
  return 0;
}

int KIVOHwModelGet(char *szBuf, size_t cbBuf) {
  if (!szBuf) return -1;
  UniqueFile fp(fopen(UPDT_HW_VERSION_FILE, "r"));
  if (!fp) return -1;
  memset(szBuf, 0, cbBuf);
  if (!KLIBCProcFgets(szBuf, static_cast<int>(cbBuf), fp.get())) return -1;
  char *pCut = strstr(szBuf, "-j");
  if (pCut) *pCut = '\0';
  return 0;
}
