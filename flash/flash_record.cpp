#include "flash/flash_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "flash/flash_plan.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"
#include "runbase/context.h"

namespace {

constexpr size_t kPathMax = 512;

UPDT_FLASH_RECORD gRecord;
// What the record in gRecord is to this run.
enum class State {
  kNone,      // no record
  kBegun,     // this run's own
  kLoaded,    // left by an interrupted run, acted on
  kAdopting,  // left by an interrupted run without dumps that this run's
              // patch takes over: replaced by this run's at Begin
};
State geState = State::kNone;

// The record speaks for this run (its own, or one it acts on).
bool Active() { return geState == State::kBegun || geState == State::kLoaded; }

bool RecordPath(char (&szPath)[kPathMax]) {
  if (UPDTFlashDumpPath(szPath, sizeof szPath, nullptr) != 0) return false;
  const size_t cch = strlen(szPath);
  int n = snprintf(szPath + cch, sizeof szPath - cch, "/%s", UPDT_RUN_RECORD_NAME);
  return n > 0 && static_cast<size_t>(n) < sizeof szPath - cch;
}

// The bytes written: the directory only as long as it is.
size_t RecordLength(int nEntries) {
  return offsetof(UPDT_FLASH_RECORD, rgEntries) + static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY);
}

int Write(const UPDT_FLASH_RECORD &record) {
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  return UPDTRecordWrite(szPath, &record, RecordLength(record.nEntries));
}

const UPDT_RECORD_PART *RecordedPart(const char *szName) {
  for (int k = 0; k < gRecord.nParts; ++k) {
    if (strcasecmp(gRecord.rgParts[k].szPart, szName) == 0) return &gRecord.rgParts[k];
  }
  return nullptr;
}

bool Reached(const UPDT_RECORD_PART &part) { return gRecord.nReached >= part.nStep; }

bool IsBootLoader(const char *szName) { return strcasecmp(szName, "RedBoot") == 0; }

// Entries that never move: a recorded place over one of them would write
// an image over vendor data, the boot loader or the directory.
bool NeverMoves(const char *szName) { return UPDTIsFixedPartition(szName) || IsBootLoader(szName); }

bool Overlaps(uint64_t ullA, uint64_t ullEndA, uint64_t ullB, uint64_t ullEndB) {
  return ullA < ullEndB && ullB < ullEndA;
}

// The recorded places: inside the recorded flash (boot loader to the end
// of the directory) and off the partitions that never move.
bool PlacesValid(char *szWhy, size_t cbWhy) {
  uint64_t ullBase = 0, ullEnd = 0;
  bool blLoader = false, blDir = false;
  for (int i = 0; i < gRecord.nEntries; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&gRecord.rgEntries[i], szName);
    const FIS_ENTRY &e = gRecord.rgEntries[i];
    if (IsBootLoader(szName)) {
      ullBase = e.ulFlashBase;
      blLoader = true;
    } else if (strcasecmp(szName, "FIS Directory") == 0) {
      ullEnd = static_cast<uint64_t>(e.ulFlashBase) + e.ulSize;
      blDir = true;
    }
  }
  if (!blLoader || !blDir || ullEnd <= ullBase) {
    snprintf(szWhy, cbWhy, "its directory has no boot loader and FIS directory to bound the flash");
    return false;
  }
  for (int k = 0; k < gRecord.nParts; ++k) {
    const UPDT_RECORD_PART &p = gRecord.rgParts[k];
    const uint64_t rgStart[2] = {p.ulOldBase, p.ulNewBase};
    const uint64_t rgEnd[2] = {rgStart[0] + p.ulOldSize, rgStart[1] + p.ulNewSize};
    if (NeverMoves(p.szPart) && (p.ulOldBase != p.ulNewBase || p.ulOldSize != p.ulNewSize)) {
      snprintf(szWhy, cbWhy, "it moves [%s], which never moves", p.szPart);
      return false;
    }
    for (int n = 0; n < 2; ++n) {
      if (rgStart[n] < ullBase || rgEnd[n] > ullEnd) {
        snprintf(szWhy, cbWhy, "it places [%s] at 0x%08llX-0x%08llX, outside the flash 0x%08llX-0x%08llX",
                 p.szPart, static_cast<unsigned long long>(rgStart[n]),
                 static_cast<unsigned long long>(rgEnd[n]), static_cast<unsigned long long>(ullBase),
                 static_cast<unsigned long long>(ullEnd));
        return false;
      }
      for (int i = 0; i < gRecord.nEntries; ++i) {
        char szName[FIS_NAME_SIZE + 1];
        KIVOFisEntryName(&gRecord.rgEntries[i], szName);
        const FIS_ENTRY &e = gRecord.rgEntries[i];
        if (strcasecmp(szName, p.szPart) == 0 || !NeverMoves(szName)) continue;
        if (Overlaps(rgStart[n], rgEnd[n], e.ulFlashBase,
                     static_cast<uint64_t>(e.ulFlashBase) + e.ulSize)) {
          snprintf(szWhy, cbWhy, "it places [%s] at 0x%08llX-0x%08llX, over [%s]", p.szPart,
                   static_cast<unsigned long long>(rgStart[n]),
                   static_cast<unsigned long long>(rgEnd[n]), szName);
          return false;
        }
      }
    }
  }
  return true;
}

// The chip's directory has the recorded entries, in order; a partition the
// run had come to may have its new one.
bool DirectoryMatches(char *szWhy, size_t cbWhy) {
  for (int k = 0; k < gRecord.nParts; ++k) {
    // The directory's own partition may be anything once the run came to it.
    if (UPDTIsDirectoryPartition(gRecord.rgParts[k].szPart) && Reached(gRecord.rgParts[k])) {
      return true;
    }
  }
  const char *szDev = gUpdtCtx.gszDevMtdPartition;
  int cbNeeded = 0;
  std::unique_ptr<FIS_ENTRY[]> pChip;
  int nChip = -1;
  if (KIVOMTDGetPartitionInfo(szDev, nullptr, 0, &cbNeeded) >= 0 && cbNeeded > 0) {
    const size_t n = static_cast<size_t>(cbNeeded) / sizeof(FIS_ENTRY) + 1;
    pChip.reset(new (std::nothrow) FIS_ENTRY[n]);
    if (pChip) {
      nChip = KIVOMTDGetPartitionInfo(szDev, pChip.get(), static_cast<int>(n * sizeof(FIS_ENTRY)),
                                      &cbNeeded);
    }
  }
  if (nChip < 0) {
    // An entry rewrite cut by a power loss leaves no directory to read;
    // before any change there was one.
    if (gRecord.nReached != UPDT_STEP_NOTHING) return true;
    snprintf(szWhy, cbWhy, "the chip's FIS directory cannot be read");
    return false;
  }
  if (nChip != gRecord.nEntries) {
    snprintf(szWhy, cbWhy, "the chip's FIS directory has %d entries, the record's %d", nChip,
             static_cast<int>(gRecord.nEntries));
    return false;
  }
  for (int i = 0; i < nChip; ++i) {
    const FIS_ENTRY &c = pChip[i];
    const FIS_ENTRY &r = gRecord.rgEntries[i];
    char szChip[FIS_NAME_SIZE + 1], szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&c, szChip);
    KIVOFisEntryName(&r, szName);
    if (strcasecmp(szChip, szName) != 0) {
      snprintf(szWhy, cbWhy, "entry %d of the chip's FIS directory is [%s], the record's [%s]", i,
               szChip, szName);
      return false;
    }
    if (c.ulFlashBase == r.ulFlashBase && c.ulSize == r.ulSize &&
        c.ulDataLength == r.ulDataLength) {
      continue;
    }
    const UPDT_RECORD_PART *p = RecordedPart(szName);
    if (p && p->blAnyEntry) continue;
    if (p && Reached(*p) && c.ulFlashBase == p->ulNewBase && c.ulSize == p->ulNewSize &&
        c.ulDataLength == p->ulNewLength) {
      continue;
    }
    snprintf(szWhy, cbWhy,
             "the chip's entry [%s] (0x%08X, size 0x%08X, length 0x%08X) is not the recorded one "
             "(0x%08X, size 0x%08X, length 0x%08X)",
             szChip, c.ulFlashBase, c.ulSize, c.ulDataLength, r.ulFlashBase, r.ulSize,
             r.ulDataLength);
    return false;
  }
  return true;
}

// The partitions the record never writes read as they were read then: the
// boot loader, vendor data and the others of this very chip.
bool UnwrittenMatch(char *szWhy, size_t cbWhy) {
  for (int i = 0; i < gRecord.nEntries; ++i) {
    const UPDT_RECORD_SUM &sum = gRecord.rgSums[i];
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&gRecord.rgEntries[i], szName);
    // The directory's partition changes with every entry rewrite.
    if (!sum.ulSummed || RecordedPart(szName) || UPDTIsDirectoryPartition(szName)) continue;
    const char *szDev = SzUPDTGetDeviceByName(szName);
    uint32_t ulLength = 0;
    uint32_t ulCrc = 0;
    if (!szDev || UPDTFileCrc32(szDev, &ulLength, &ulCrc) != 1) {
      snprintf(szWhy, cbWhy, "partition [%s] cannot be read", szName);
      return false;
    }
    if (ulLength != sum.ulLength || ulCrc != sum.ulCrc) {
      snprintf(szWhy, cbWhy,
               "partition [%s] (%s) is not the one the record was made on: %lu bytes, CRC-32 "
               "0x%08X, recorded %lu bytes, 0x%08X",
               szName, szDev, static_cast<unsigned long>(ulLength), ulCrc,
               static_cast<unsigned long>(sum.ulLength), sum.ulCrc);
      return false;
    }
  }
  return true;
}

// The sum of the dump of recorded entry i; false (logged as szFunc) when
// it cannot be read or is not what it was.
bool DumpSumMatches(const char *szFunc, const char *szPath, const char *szName,
                    const UPDT_RECORD_SUM &sum) {
  uint32_t ulLength = 0;
  uint32_t ulCrc = 0;
  if (UPDTFileCrc32(szPath, &ulLength, &ulCrc) != 1) {
    KLIBCSyslog(LOG_ERR, "%s(%d): dump [%s] of [%s] cannot be read, not erasing [%s]", szFunc, __LINE__,
           szPath, szName, szName);
    return false;
  }
  if (ulLength != sum.ulLength || ulCrc != sum.ulCrc) {
    KLIBCSyslog(LOG_ERR,
           "%s(%d): dump [%s] of [%s] is not the one read from the chip (%lu bytes, CRC-32 "
           "0x%08X; read as %lu bytes, 0x%08X), not erasing [%s]",
           szFunc, __LINE__, szPath, szName, static_cast<unsigned long>(ulLength), ulCrc,
           static_cast<unsigned long>(sum.ulLength), sum.ulCrc, szName);
    return false;
  }
  return true;
}

int EntryIndex(const char *szName) {
  for (int i = 0; i < gRecord.nEntries; ++i) {
    char szEntry[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&gRecord.rgEntries[i], szEntry);
    if (strcasecmp(szEntry, szName) == 0) return i;
  }
  return -1;
}

}  // namespace

int UPDTFlashDumpPath(char *szPath, size_t cbPath, const char *szName) {
  int cch = szName ? snprintf(szPath, cbPath, "%s/%s/mtd_%s", gUpdtCtx.gszPatchDir,
                              UPDT_BACKUP_DIR, szName)
                   : snprintf(szPath, cbPath, "%s/%s", gUpdtCtx.gszPatchDir, UPDT_BACKUP_DIR);
  if (cch < 0 || static_cast<size_t>(cch) >= cbPath) {
    KLOG_FN("path too long");
    return -1;
  }
  return 0;
}

int UPDTFlashRecordLoad() {
  geState = State::kNone;
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  size_t cb = 0;
  int nRet = UPDTRecordRead(szPath, &gRecord, sizeof gRecord, &cb);
  if (nRet != 1) return nRet;
  bool blValid = cb >= offsetof(UPDT_FLASH_RECORD, rgEntries) && gRecord.nEntries > 0 &&
                 gRecord.nEntries <= UPDT_RECORD_MAX_ENTRIES &&
                 cb == RecordLength(gRecord.nEntries) && gRecord.nParts >= 0 &&
                 gRecord.nParts <= UPDT_PATCH_INFO_SLOTS && gRecord.id.nImages >= 0 &&
                 gRecord.id.nImages <= UPDT_ID_MAX_IMAGES && gRecord.nStep >= UPDT_STEP_NOTHING &&
                 gRecord.nStep <= UPDT_STEP_DONE && gRecord.nReached >= gRecord.nStep &&
                 gRecord.nReached <= UPDT_STEP_DONE;
  for (int k = 0; blValid && k < gRecord.nParts; ++k) {
    UPDT_RECORD_PART &p = gRecord.rgParts[k];
    p.szPart[sizeof p.szPart - 1] = '\0';
    blValid = p.nStep > UPDT_STEP_NOTHING && p.nStep <= UPDT_STEP_NOTHING + UPDT_PATCH_INFO_SLOTS;
  }
  if (!blValid) {
    KLOG_FN("the record [%s] does not hold a run", szPath);
    return -1;
  }
  gRecord.id.szUnique[sizeof gRecord.id.szUnique - 1] = '\0';
  gRecord.id.szBuild[sizeof gRecord.id.szBuild - 1] = '\0';
  geState = State::kLoaded;
  KLOG_FN("found the record of an interrupted update: build %s, step %d, %d partitions",
          gRecord.id.szBuild, gRecord.nStep, gRecord.nParts);
  return 1;
}

const UPDT_FLASH_RECORD *UPDTFlashRecordGet() { return geState == State::kLoaded ? &gRecord : nullptr; }

int UPDTFlashRecordSamePatch(const PATCH_INFO *pPlan, int nPlan) {
  if (geState != State::kLoaded) return 0;
  UPDT_PATCH_ID id;
  return UPDTPatchIdentity(pPlan, nPlan, &id) == 0 && UPDTSamePatch(&id, &gRecord.id) ? 1 : 0;
}

int UPDTFlashRecordMatchesChip(char *szWhy, size_t cbWhy) {
  if (!szWhy || cbWhy == 0) return 0;
  szWhy[0] = '\0';
  if (geState != State::kLoaded) {
    snprintf(szWhy, cbWhy, "there is no record");
    return 0;
  }
  return PlacesValid(szWhy, cbWhy) && DirectoryMatches(szWhy, cbWhy) &&
                 UnwrittenMatch(szWhy, cbWhy)
             ? 1
             : 0;
}

int UPDTFlashRecordCheckDumps() {
  if (geState != State::kLoaded || !gRecord.blDumps) {
    KLOG_FN("the interrupted update kept no dumps: the old flash cannot be restored");
    return -1;
  }
  // The dumps a write may use: those of the partitions the record changes.
  int nRet = 0;
  for (int k = 0; k < gRecord.nParts; ++k) {
    const char *szName = gRecord.rgParts[k].szPart;
    const int i = EntryIndex(szName);
    if (i < 0 || UPDTFlashRecordDumpUsable(__func__, szName, gRecord.rgEntries[i].ulSize) != 0) {
      nRet = -1;
    }
  }
  return nRet;
}

int UPDTFlashRecordDumpUsable(const char *szFunc, const char *szName, uint32_t ulSize) {
  char szPath[kPathMax];
  if (UPDTFlashDumpPath(szPath, sizeof szPath, szName) != 0) return -1;
  struct stat st;
  if (!KLIBCTrustedFileStat(szPath, &st)) {
    KLIBCSyslog(LOG_ERR, "%s(%d): dump [%s] of [%s] is missing or not a regular file, not erasing [%s]",
           szFunc, __LINE__, szPath, szName, szName);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) != ulSize) {
    KLIBCSyslog(LOG_ERR, "%s(%d): dump [%s] of [%s] holds %lld bytes, not %lu, not erasing [%s]",
           szFunc, __LINE__, szPath, szName, static_cast<long long>(st.st_size),
           static_cast<unsigned long>(ulSize), szName);
    return -1;
  }
  if (!Active() || !gRecord.blDumps) return 0;
  const int i = EntryIndex(szName);
  if (i < 0 || !gRecord.rgSums[i].ulSummed) return 0;
  return DumpSumMatches(szFunc, szPath, szName, gRecord.rgSums[i]) ? 0 : -1;
}

int UPDTFlashRecordSetAside(char *szAside, size_t cbAside) {
  char szDir[kPathMax];
  if (!szAside || cbAside == 0 || UPDTFlashDumpPath(szDir, sizeof szDir, nullptr) != 0 ||
      UPDTSetAside(szDir, szAside, cbAside) != 0) {
    return -1;
  }
  geState = State::kNone;
  return 0;
}

int UPDTFlashRecordBegin(const FIS_ENTRY *pEntries, int nEntries, int blDumps) {
  if (geState == State::kLoaded) return 0;
  // The partitions an interrupted run without dumps had come to count as
  // changed in the record that replaces its own.
  char rgszAdopted[UPDT_PATCH_INFO_SLOTS][FIS_NAME_SIZE + 1];
  int nAdopted = 0;
  const bool blAdopting = geState == State::kAdopting;
  for (int k = 0; blAdopting && k < gRecord.nParts; ++k) {
    if (!Reached(gRecord.rgParts[k])) continue;
    snprintf(rgszAdopted[nAdopted++], sizeof rgszAdopted[0], "%s", gRecord.rgParts[k].szPart);
  }
  if (!blAdopting) geState = State::kNone;
  if (!pEntries || nEntries <= 0 || nEntries > UPDT_RECORD_MAX_ENTRIES) {
    KLOG_FN("parameter error ");
    return -1;
  }
  memset(&gRecord, 0, sizeof gRecord);
  if (UPDTPatchIdentity(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, &gRecord.id) != 0) return -1;
  // Dumps of a flash that an earlier run left half written would not be
  // the old system: a run that takes it over keeps none.
  if (blAdopting) blDumps = 0;
  gRecord.blDumps = blDumps ? 1 : 0;
  gRecord.nStep = UPDT_STEP_NOTHING;
  gRecord.nReached = UPDT_STEP_NOTHING;
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    const PATCH_INFO &e = gUpdtCtx.gPatchInfo[k];
    if (e.fneedupdate != 1 || !e.part) continue;
    int idx = GetIdxByName(e.part, pEntries, nEntries);
    if (idx < 0) return -1;
    UPDT_RECORD_PART &p = gRecord.rgParts[gRecord.nParts++];
    snprintf(p.szPart, sizeof p.szPart, "%s", e.part);
    p.nStep = UPDT_STEP_NOTHING + 1 + k;
    p.ulOldBase = pEntries[idx].ulFlashBase;
    p.ulOldSize = pEntries[idx].ulSize;
    p.ulOldLength = pEntries[idx].ulDataLength;
    p.ulNewBase = e.start;
    p.ulNewSize = e.size;
    p.ulNewLength = e.datalen;
    for (int n = 0; n < nAdopted; ++n) {
      if (strcasecmp(rgszAdopted[n], p.szPart) != 0) continue;
      p.blAnyEntry = 1;
      // Changed already: the record says so from the start.
      if (p.nStep > gRecord.nReached) gRecord.nReached = p.nStep;
    }
  }
  gRecord.nEntries = nEntries;
  memcpy(gRecord.rgEntries, pEntries, static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY));
  // A group update made no dumps, so no directory for them either.
  char szDir[kPathMax];
  if (UPDTFlashDumpPath(szDir, sizeof szDir, nullptr) != 0 ||
      (mkdir(szDir, 0755) != 0 && errno != EEXIST)) {
    KLOG_FN("fail to make [%s]: (%d) %s", szDir, errno, strerror(errno));
    return -1;
  }
  // Each partition as read now: from its dump, which is what a restore
  // writes back (a short or failed copy is caught here), or, without
  // dumps, from the chip for those the plan leaves alone.
  for (int i = 0; i < nEntries; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&pEntries[i], szName);
    char szPath[kPathMax];
    const char *szRead = nullptr;
    if (blDumps) {
      if (UPDTFlashDumpPath(szPath, sizeof szPath, szName) != 0) return -1;
      struct stat st;
      if (!KLIBCTrustedFileStat(szPath, &st) ||
          static_cast<uint64_t>(st.st_size) != pEntries[i].ulSize) {
        KLOG_FN("the dump [%s] is not the whole partition [%s]", szPath, szName);
        return -1;
      }
      szRead = szPath;
    } else if (!RecordedPart(szName) && !UPDTIsDirectoryPartition(szName)) {
      szRead = SzUPDTGetDeviceByName(szName);
    }
    if (!szRead) continue;
    UPDT_RECORD_SUM &sum = gRecord.rgSums[i];
    if (UPDTFileCrc32(szRead, &sum.ulLength, &sum.ulCrc) != 1) return -1;
    sum.ulSummed = 1;
  }
  if (Write(gRecord) != 0) return -1;
  geState = State::kBegun;
  return 0;
}

int UPDTFlashRecordAdopt(const PATCH_INFO *pPlan, int nPlan) {
  if (geState != State::kLoaded || !pPlan) return 0;
  for (int k = 0; k < gRecord.nParts; ++k) {
    const UPDT_RECORD_PART &p = gRecord.rgParts[k];
    if (!Reached(p)) continue;
    bool blWritten = false;
    for (int j = 0; j < nPlan && !blWritten; ++j) {
      blWritten = pPlan[j].fneedupdate == 1 && pPlan[j].part &&
                  strcasecmp(pPlan[j].part, p.szPart) == 0;
    }
    if (!blWritten) {
      KLOG_FN("the interrupted update had come to [%s], which this patch does not write",
              p.szPart);
      return 0;
    }
  }
  geState = State::kAdopting;
  return 1;
}

int UPDTFlashRecordKeepsDumps() { return Active() && !gRecord.blDumps ? 0 : 1; }

int UPDTFlashRecordStep(int nStep) {
  if (!Active()) return -1;
  if (gRecord.nStep == nStep) return 0;
  static UPDT_FLASH_RECORD next;
  next = gRecord;
  next.nStep = nStep;
  if (nStep > next.nReached) next.nReached = nStep;
  if (Write(next) != 0) return -1;
  gRecord.nStep = next.nStep;
  gRecord.nReached = next.nReached;
  return 0;
}

int UPDTFlashRecordChanged() {
  return Active() && gRecord.nReached != UPDT_STEP_NOTHING ? 1 : 0;
}

int UPDTFlashRecordReached(int k) {
  if (!Active()) return 1;
  return gRecord.nReached >= UPDT_STEP_NOTHING + 1 + k ? 1 : 0;
}

int UPDTFlashRecordEnd() {
  geState = State::kNone;
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  return UPDTRecordRemove(szPath);
}
