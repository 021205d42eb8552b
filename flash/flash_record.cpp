/*
 * Keeps an on-disk record of a flash update so that a later run can recognise an interrupted one
 * and either finish it or restore from it. Each run holds one UPDT_FLASH_RUN_RECORD, which pairs
 * the record with a state. Load fills it from the record file and marks it LOADED. MatchesChip,
 * CheckDumps and DumpUsable test it against the chip and the dump files. Adopt may turn LOADED
 * into ADOPTING, and Begin builds and writes a fresh record (BEGUN) unless one is LOADED. Step
 * persists progress before each change, and the in-memory record only takes a step once the file
 * write has succeeded; End or SetAside drop the record.
 */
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

// Size of every path buffer built here; the builders fail rather than hand back a cut path.
constexpr size_t kPathMax = 512;

// The record speaks for this run (its own, or one it acts on).
// What the record is to the run; a run without a record value has none.
UPDT_RECORD_STATE StateOf(const UPDT_FLASH_RUN_RECORD *pRun) {
  // A null run reads as NONE, so every function that goes through StateOf or Active treats a null
  // pointer as "no record" without dereferencing it.
  return pRun ? pRun->eState : UPDT_RECORD_STATE_NONE;
}

// The record speaks for this run (its own, or one it acts on).
bool Active(const UPDT_FLASH_RUN_RECORD *pRun) {
  // ADOPTING is not active, so Step, Changed, Reached and KeepsDumps behave as if there were no
  // record until Begin replaces it.
  return StateOf(pRun) == UPDT_RECORD_STATE_BEGUN || StateOf(pRun) == UPDT_RECORD_STATE_LOADED;
}

bool RecordPath(char (&szPath)[kPathMax]) {
  if (UPDTFlashDumpPath(szPath, sizeof szPath, nullptr) != 0) return false;
  const size_t cch = strlen(szPath);
  int n = snprintf(szPath + cch, sizeof szPath - cch, "/%s", UPDT_RUN_RECORD_NAME);
  // snprintf returns the length it wanted, so a result at or above the room left means the name
  // was cut. With 10 bytes left and an 11-character "/name", n is 11 and the path is refused.
  return n > 0 && static_cast<size_t>(n) < sizeof szPath - cch;
}

// The bytes written: the directory only as long as it is.
size_t RecordLength(int nEntries) {
  // rgSums lies before rgEntries, so all of its slots are always written; only the entries in use
  // follow. With 20 entries the file is the header plus 20 FIS_ENTRY structs, and Load checks the
  // file length against this same formula.
  return offsetof(UPDT_FLASH_RECORD, rgEntries) + static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY);
}

int Write(const UPDT_FLASH_RECORD &record) {
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  // Fails with -1 when the path cannot be built; otherwise returns whatever UPDTRecordWrite
  // returns.
  return UPDTRecordWrite(szPath, &record, RecordLength(record.nEntries));
}

// Case-insensitive lookup among the partitions the record changes; null when the record leaves
// szName alone.
const UPDT_RECORD_PART *RecordedPart(const UPDT_FLASH_RECORD &rec, const char *szName) {
  for (int k = 0; k < rec.nParts; ++k) {
    if (strcasecmp(rec.rgParts[k].szPart, szName) == 0) return &rec.rgParts[k];
  }
  return nullptr;
}

bool Reached(const UPDT_FLASH_RECORD &rec, const UPDT_RECORD_PART &part) {
  // Steps follow plan order, so reaching a later step covers earlier parts too: a part with step 3
  // counts as reached when nReached is 5.
  return rec.nReached >= part.nStep;
}

bool IsBootLoader(const char *szName) { return strcasecmp(szName, "RedBoot") == 0; }

// Entries that never move: a recorded place over one of them would write
// an image over vendor data, the boot loader or the directory.
bool NeverMoves(const char *szName) { return UPDTIsFixedPartition(szName) || IsBootLoader(szName); }

bool Overlaps(uint64_t ullA, uint64_t ullEndA, uint64_t ullB, uint64_t ullEndB) {
  // Half-open ranges: [0x100,0x200) and [0x200,0x300) only touch, and because 0x200 < 0x200 fails,
  // they do not overlap.
  return ullA < ullEndB && ullB < ullEndA;
}

// The recorded places: inside the recorded flash (boot loader to the end
// of the directory) and off the partitions that never move.
bool PlacesValid(const UPDT_FLASH_RECORD &rec, char *szWhy, size_t cbWhy) {
  // The flash is bounded from the boot loader's base to the end of the FIS Directory entry; if a
  // name appears twice, the last one wins.
  uint64_t ullBase = 0, ullEnd = 0;
  bool blLoader = false, blDir = false;
  for (int i = 0; i < rec.nEntries; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&rec.rgEntries[i], szName);
    const FIS_ENTRY &e = rec.rgEntries[i];
    if (IsBootLoader(szName)) {
      ullBase = e.ulFlashBase;
      blLoader = true;
    } else if (strcasecmp(szName, "FIS Directory") == 0) {
      // Computed in 64 bits so that base plus size cannot wrap around 32 bits.
      ullEnd = static_cast<uint64_t>(e.ulFlashBase) + e.ulSize;
      blDir = true;
    }
  }
  if (!blLoader || !blDir || ullEnd <= ullBase) {
    snprintf(szWhy, cbWhy, "its directory has no boot loader and FIS directory to bound the flash");
    return false;
  }
  for (int k = 0; k < rec.nParts; ++k) {
    const UPDT_RECORD_PART &p = rec.rgParts[k];
    // Both the old and the new place are checked, with 64-bit ends so an oversized entry cannot
    // wrap back into range.
    const uint64_t rgStart[2] = {p.ulOldBase, p.ulNewBase};
    const uint64_t rgEnd[2] = {rgStart[0] + p.ulOldSize, rgStart[1] + p.ulNewSize};
    // A fixed partition or the boot loader may appear in the plan, but only rewritten in place
    // with the same base and size.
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
      for (int i = 0; i < rec.nEntries; ++i) {
        char szName[FIS_NAME_SIZE + 1];
        KIVOFisEntryName(&rec.rgEntries[i], szName);
        const FIS_ENTRY &e = rec.rgEntries[i];
        // The part's own entry is skipped so that an in-place rewrite does not collide with
        // itself; entries that may move are not guarded.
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
bool DirectoryMatches(const UPDT_FLASH_RECORD &rec, char *szWhy, size_t cbWhy) {
  for (int k = 0; k < rec.nParts; ++k) {
    // The directory's own partition may be anything once the run came to it.
    if (UPDTIsDirectoryPartition(rec.rgParts[k].szPart) && Reached(rec, rec.rgParts[k])) {
      // Once the run came to the directory partition, the directory may hold old, new or mixed
      // entries, so the whole comparison is skipped and the check passes.
      return true;
    }
  }
  const char *szDev = gUpdtCtx.gszDevMtdPartition;
  int cbNeeded = 0;
  std::unique_ptr<FIS_ENTRY[]> pChip;
  int nChip = -1;
  // The first call, with no buffer, only asks for the size needed. The buffer then gets one entry
  // more than that: room for 10 entries yields 11.
  if (KIVOMTDGetPartitionInfo(szDev, nullptr, 0, &cbNeeded) >= 0 && cbNeeded > 0) {
    const size_t n = static_cast<size_t>(cbNeeded) / sizeof(FIS_ENTRY) + 1;
    pChip.reset(new (std::nothrow) FIS_ENTRY[n]);
    // An allocation failure or a failed second read leaves nChip at -1, which is handled like an
    // unreadable directory.
    if (pChip) {
      nChip = KIVOMTDGetPartitionInfo(szDev, pChip.get(), static_cast<int>(n * sizeof(FIS_ENTRY)),
                                      &cbNeeded);
    }
  }
  if (nChip < 0) {
    // An entry rewrite cut by a power loss leaves no directory to read;
    // before any change there was one.
    if (rec.nReached != UPDT_STEP_NOTHING) return true;
    snprintf(szWhy, cbWhy, "the chip's FIS directory cannot be read");
    return false;
  }
  // The count and order of entries are compared as they stand; a plan that adds or drops entries
  // fails here.
  if (nChip != rec.nEntries) {
    snprintf(szWhy, cbWhy, "the chip's FIS directory has %d entries, the record's %d", nChip,
             static_cast<int>(rec.nEntries));
    return false;
  }
  for (int i = 0; i < nChip; ++i) {
    const FIS_ENTRY &c = pChip[i];
    const FIS_ENTRY &r = rec.rgEntries[i];
    char szChip[FIS_NAME_SIZE + 1], szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&c, szChip);
    KIVOFisEntryName(&r, szName);
    // Entries are matched by position with names compared case-insensitively, so a renamed or
    // reordered entry fails.
    if (strcasecmp(szChip, szName) != 0) {
      snprintf(szWhy, cbWhy, "entry %d of the chip's FIS directory is [%s], the record's [%s]", i,
               szChip, szName);
      return false;
    }
    // An unchanged entry always passes; a changed one passes only in the two cases below.
    if (c.ulFlashBase == r.ulFlashBase && c.ulSize == r.ulSize &&
        c.ulDataLength == r.ulDataLength) {
      continue;
    }
    const UPDT_RECORD_PART *p = RecordedPart(rec, szName);
    if (p && p->blAnyEntry) continue;
    // A reached part must show exactly its new base, size and data length; the new base with the
    // old size still fails.
    if (p && Reached(rec, *p) && c.ulFlashBase == p->ulNewBase && c.ulSize == p->ulNewSize &&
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
bool UnwrittenMatch(const UPDT_FLASH_RECORD &rec, char *szWhy, size_t cbWhy) {
  for (int i = 0; i < rec.nEntries; ++i) {
    const UPDT_RECORD_SUM &sum = rec.rgSums[i];
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&rec.rgEntries[i], szName);
    // The directory's partition changes with every entry rewrite.
    if (!sum.ulSummed || RecordedPart(rec, szName) || UPDTIsDirectoryPartition(szName)) continue;
    const char *szDev = SzUPDTGetDeviceByName(szName);
    uint32_t ulLength = 0;
    uint32_t ulCrc = 0;
    // UPDTFileCrc32 signals success with 1; any other result, or a name with no device, counts as
    // unreadable.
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
  // Reads the whole dump file and compares both its length and its CRC-32 with the sum taken when
  // the record was made.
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

// rgSums and rgEntries share this index; -1 means the name is not in the recorded directory.
int EntryIndex(const UPDT_FLASH_RECORD &rec, const char *szName) {
  for (int i = 0; i < rec.nEntries; ++i) {
    char szEntry[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&rec.rgEntries[i], szEntry);
    if (strcasecmp(szEntry, szName) == 0) return i;
  }
  return -1;
}

}  // namespace

int UPDTFlashDumpPath(char *szPath, size_t cbPath, const char *szName) {
  // A null name yields the dump directory itself, which RecordPath, Begin and SetAside build on.
  int cch = szName ? snprintf(szPath, cbPath, "%s/%s/mtd_%s", gUpdtCtx.gszPatchDir,
                              UPDT_BACKUP_DIR, szName)
                   : snprintf(szPath, cbPath, "%s/%s", gUpdtCtx.gszPatchDir, UPDT_BACKUP_DIR);
  // A negative result is an output error; a result at or above cbPath means the path was
  // truncated.
  if (cch < 0 || static_cast<size_t>(cch) >= cbPath) {
    KLOG_FN("path too long");
    return -1;
  }
  return 0;
}

int UPDTFlashRecordLoad(UPDT_FLASH_RUN_RECORD *pRun) {
  if (!pRun) {
    KLOG_FN("the run has no record");
    return -1;
  }
  // The state is cleared first so that a failed load leaves no record in use, even though
  // pRun->record may already hold partly read bytes.
  pRun->eState = UPDT_RECORD_STATE_NONE;
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  size_t cb = 0;
  int nRet = UPDTRecordRead(szPath, &pRun->record, sizeof pRun->record, &cb);
  // Passes 0 (no record file) and negative errors straight through to the caller.
  if (nRet != 1) return nRet;
  // The file must hold the header plus exactly nEntries entries, with counts in range and steps
  // ordered NOTHING <= nStep <= nReached <= DONE. For example, nEntries 20 with only 19 entries on
  // disk fails.
  bool blValid = cb >= offsetof(UPDT_FLASH_RECORD, rgEntries) && pRun->record.nEntries > 0 &&
                 pRun->record.nEntries <= UPDT_RECORD_MAX_ENTRIES &&
                 cb == RecordLength(pRun->record.nEntries) && pRun->record.nParts >= 0 &&
                 pRun->record.nParts <= UPDT_PATCH_INFO_SLOTS && pRun->record.id.nImages >= 0 &&
                 pRun->record.id.nImages <= UPDT_ID_MAX_IMAGES && pRun->record.nStep >= UPDT_STEP_NOTHING &&
                 pRun->record.nStep <= UPDT_STEP_DONE && pRun->record.nReached >= pRun->record.nStep &&
                 pRun->record.nReached <= UPDT_STEP_DONE;
  for (int k = 0; blValid && k < pRun->record.nParts; ++k) {
    UPDT_RECORD_PART &p = pRun->record.rgParts[k];
    // Names are terminated in place before any strcasecmp or log uses them.
    p.szPart[sizeof p.szPart - 1] = '\0';
    // A part's step must be one that Begin can assign: NOTHING+1 up to NOTHING plus the number of
    // plan slots.
    blValid = p.nStep > UPDT_STEP_NOTHING && p.nStep <= UPDT_STEP_NOTHING + UPDT_PATCH_INFO_SLOTS;
  }
  if (!blValid) {
    KLOG_FN("the record [%s] does not hold a run", szPath);
    return -1;
  }
  // These strings are terminated before the log line below prints szBuild.
  pRun->record.id.szUnique[sizeof pRun->record.id.szUnique - 1] = '\0';
  pRun->record.id.szBuild[sizeof pRun->record.id.szBuild - 1] = '\0';
  pRun->eState = UPDT_RECORD_STATE_LOADED;
  KLOG_FN("found the record of an interrupted update: build %s, step %d, %d partitions",
          pRun->record.id.szBuild, pRun->record.nStep, pRun->record.nParts);
  return 1;
}

// Only an interrupted run's record is exposed; this run's own BEGUN record is not.
const UPDT_FLASH_RECORD *UPDTFlashRecordGet(const UPDT_FLASH_RUN_RECORD *pRun) { return StateOf(pRun) == UPDT_RECORD_STATE_LOADED ? &pRun->record : nullptr; }

int UPDTFlashRecordSamePatch(const UPDT_FLASH_RUN_RECORD *pRun, const PATCH_INFO *pPlan, int nPlan) {
  if (StateOf(pRun) != UPDT_RECORD_STATE_LOADED) return 0;
  UPDT_PATCH_ID id;
  // If the plan's identity cannot be computed, the patch is treated as a different one.
  return UPDTPatchIdentity(pPlan, nPlan, &id) == 0 && UPDTSamePatch(&id, &pRun->record.id) ? 1 : 0;
}

int UPDTFlashRecordMatchesChip(const UPDT_FLASH_RUN_RECORD *pRun, char *szWhy, size_t cbWhy) {
  // Without a buffer for the reason there is nothing to report, so it returns 0.
  if (!szWhy || cbWhy == 0) return 0;
  szWhy[0] = '\0';
  if (StateOf(pRun) != UPDT_RECORD_STATE_LOADED) {
    snprintf(szWhy, cbWhy, "there is no record");
    return 0;
  }
  // The && chain stops at the first failing check, so szWhy holds only the first difference found.
  return PlacesValid(pRun->record, szWhy, cbWhy) && DirectoryMatches(pRun->record, szWhy, cbWhy) &&
                 UnwrittenMatch(pRun->record, szWhy, cbWhy)
             ? 1
             : 0;
}

int UPDTFlashRecordCheckDumps(const UPDT_FLASH_RUN_RECORD *pRun) {
  if (StateOf(pRun) != UPDT_RECORD_STATE_LOADED || !pRun->record.blDumps) {
    KLOG_FN("the interrupted update kept no dumps: the old flash cannot be restored");
    return -1;
  }
  // The dumps a write may use: those of the partitions the record changes.
  int nRet = 0;
  // The loop does not stop early so that every bad dump gets logged; a part missing from the
  // recorded directory also counts as a failure.
  for (int k = 0; k < pRun->record.nParts; ++k) {
    const char *szName = pRun->record.rgParts[k].szPart;
    const int i = EntryIndex(pRun->record, szName);
    // The size passed is the recorded old entry size, which is what the dump was taken of.
    if (i < 0 || UPDTFlashRecordDumpUsable(pRun, __func__, szName, pRun->record.rgEntries[i].ulSize) != 0) {
      nRet = -1;
    }
  }
  return nRet;
}

int UPDTFlashRecordDumpUsable(const UPDT_FLASH_RUN_RECORD *pRun, const char *szFunc, const char *szName, uint32_t ulSize) {
  char szPath[kPathMax];
  if (UPDTFlashDumpPath(szPath, sizeof szPath, szName) != 0) return -1;
  struct stat st;
  if (!KLIBCTrustedFileStat(szPath, &st)) {
    KLIBCSyslog(LOG_ERR, "%s(%d): dump [%s] of [%s] is missing or not a regular file, not erasing [%s]",
           szFunc, __LINE__, szPath, szName, szName);
    return -1;
  }
  // Compared in 64 bits so that a file larger than 4 GiB cannot truncate into a match.
  if (static_cast<uint64_t>(st.st_size) != ulSize) {
    KLIBCSyslog(LOG_ERR, "%s(%d): dump [%s] of [%s] holds %lld bytes, not %lu, not erasing [%s]",
           szFunc, __LINE__, szPath, szName, static_cast<long long>(st.st_size),
           static_cast<unsigned long>(ulSize), szName);
    return -1;
  }
  // Without an active record that kept dumps, the file's size alone decides.
  if (!Active(pRun) || !pRun->record.blDumps) return 0;
  const int i = EntryIndex(pRun->record, szName);
  // An entry with no recorded sum is accepted on its size.
  if (i < 0 || !pRun->record.rgSums[i].ulSummed) return 0;
  return DumpSumMatches(szFunc, szPath, szName, pRun->record.rgSums[i]) ? 0 : -1;
}

int UPDTFlashRecordSetAside(UPDT_FLASH_RUN_RECORD *pRun, char *szAside, size_t cbAside) {
  if (!pRun) {
    KLOG_FN("the run has no record");
    return -1;
  }
  char szDir[kPathMax];
  if (!szAside || cbAside == 0 || UPDTFlashDumpPath(szDir, sizeof szDir, nullptr) != 0 ||
      UPDTSetAside(szDir, szAside, cbAside) != 0) {
    return -1;
  }
  // The state is reset only after the rename succeeds; on failure the loaded record stays in use.
  pRun->eState = UPDT_RECORD_STATE_NONE;
  return 0;
}

int UPDTFlashRecordBegin(UPDT_FLASH_RUN_RECORD *pRun, const FIS_ENTRY *pEntries, int nEntries, int blDumps) {
  if (!pRun) {
    KLOG_FN("the run has no record");
    return -1;
  }
  // A loaded record is kept as it is, and nothing is written: the interrupted run's record drives
  // this run.
  if (StateOf(pRun) == UPDT_RECORD_STATE_LOADED) return 0;
  // The partitions an interrupted run without dumps had come to count as
  // changed in the record that replaces its own.
  char rgszAdopted[UPDT_PATCH_INFO_SLOTS][FIS_NAME_SIZE + 1];
  int nAdopted = 0;
  const bool blAdopting = StateOf(pRun) == UPDT_RECORD_STATE_ADOPTING;
  // The reached names are copied out before the memset below wipes the old record; nParts never
  // exceeds the slot count, so the array fits.
  for (int k = 0; blAdopting && k < pRun->record.nParts; ++k) {
    if (!Reached(pRun->record, pRun->record.rgParts[k])) continue;
    snprintf(rgszAdopted[nAdopted++], sizeof rgszAdopted[0], "%s", pRun->record.rgParts[k].szPart);
  }
  // Outside adoption, the state goes to NONE so a failure below leaves no half-built record
  // active; during adoption it stays ADOPTING until success.
  if (!blAdopting) pRun->eState = UPDT_RECORD_STATE_NONE;
  if (!pEntries || nEntries <= 0 || nEntries > UPDT_RECORD_MAX_ENTRIES) {
    KLOG_FN("parameter error ");
    return -1;
  }
  memset(&pRun->record, 0, sizeof pRun->record);
  // The identity is taken over the current plan; SamePatch later compares against it.
  if (UPDTPatchIdentity(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, &pRun->record.id) != 0) return -1;
  // Dumps of a flash that an earlier run left half written would not be
  // the old system: a run that takes it over keeps none.
  if (blAdopting) blDumps = 0;
  pRun->record.blDumps = blDumps ? 1 : 0;
  pRun->record.nStep = UPDT_STEP_NOTHING;
  pRun->record.nReached = UPDT_STEP_NOTHING;
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    const PATCH_INFO &e = gUpdtCtx.gPatchInfo[k];
    // Only plan entries that need updating and name a partition become parts. Skipped plan entries
    // leave gaps in the step numbers.
    if (e.fneedupdate != 1 || !e.part) continue;
    int idx = GetIdxByName(e.part, pEntries, nEntries);
    // A planned partition missing from the directory as read aborts the record, so nothing may be
    // changed.
    if (idx < 0) return -1;
    UPDT_RECORD_PART &p = pRun->record.rgParts[pRun->record.nParts++];
    snprintf(p.szPart, sizeof p.szPart, "%s", e.part);
    // The step is tied to plan index k, matching UPDTFlashRecordReached(k). With NOTHING at 0,
    // plan entry 3 gets step 4.
    p.nStep = UPDT_STEP_NOTHING + 1 + k;
    p.ulOldBase = pEntries[idx].ulFlashBase;
    p.ulOldSize = pEntries[idx].ulSize;
    p.ulOldLength = pEntries[idx].ulDataLength;
    p.ulNewBase = e.start;
    p.ulNewSize = e.size;
    p.ulNewLength = e.datalen;
    for (int n = 0; n < nAdopted; ++n) {
      if (strcasecmp(rgszAdopted[n], p.szPart) != 0) continue;
      // Adopted parts accept any chip entry, and nReached is raised to their step so MatchesChip
      // and Changed see them as already changed.
      p.blAnyEntry = 1;
      // Changed already: the record says so from the start.
      if (p.nStep > pRun->record.nReached) pRun->record.nReached = p.nStep;
    }
  }
  pRun->record.nEntries = nEntries;
  memcpy(pRun->record.rgEntries, pEntries, static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY));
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
    } else if (!RecordedPart(pRun->record, szName) && !UPDTIsDirectoryPartition(szName)) {
      szRead = SzUPDTGetDeviceByName(szName);
    }
    // Entries with no source keep ulSummed at 0 from the memset, and every later check skips them.
    if (!szRead) continue;
    UPDT_RECORD_SUM &sum = pRun->record.rgSums[i];
    if (UPDTFileCrc32(szRead, &sum.ulLength, &sum.ulCrc) != 1) return -1;
    sum.ulSummed = 1;
  }
  // BEGUN only once the record is on disk, so Step works only for a written record.
  if (Write(pRun->record) != 0) return -1;
  pRun->eState = UPDT_RECORD_STATE_BEGUN;
  return 0;
}

int UPDTFlashRecordAdopt(UPDT_FLASH_RUN_RECORD *pRun, const PATCH_INFO *pPlan, int nPlan) {
  if (StateOf(pRun) != UPDT_RECORD_STATE_LOADED || !pPlan) return 0;
  // Every reached part must be one this plan updates; a single miss refuses adoption and leaves
  // the state LOADED.
  for (int k = 0; k < pRun->record.nParts; ++k) {
    const UPDT_RECORD_PART &p = pRun->record.rgParts[k];
    if (!Reached(pRun->record, p)) continue;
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
  // ADOPTING makes UPDTFlashRecordGet return null and lets Begin rebuild the record with the
  // reached parts carried over.
  pRun->eState = UPDT_RECORD_STATE_ADOPTING;
  return 1;
}

// Only an active record without dumps gives 0; a null, NONE or ADOPTING run gives 1.
int UPDTFlashRecordKeepsDumps(const UPDT_FLASH_RUN_RECORD *pRun) { return Active(pRun) && !pRun->record.blDumps ? 0 : 1; }

int UPDTFlashRecordStep(UPDT_FLASH_RUN_RECORD *pRun, int nStep) {
  if (!Active(pRun)) return -1;
  // Repeating the current step writes nothing.
  if (pRun->record.nStep == nStep) return 0;
  // Static keeps the large record off the stack; all calls share this one buffer, so calls must
  // not overlap.
  static UPDT_FLASH_RECORD next;
  next = pRun->record;
  next.nStep = nStep;
  // nReached only grows: stepping from 5 back to 2 writes nStep 2 and keeps nReached at 5.
  if (nStep > next.nReached) next.nReached = nStep;
  if (Write(next) != 0) return -1;
  // The in-memory record changes only after the write succeeded, so it never runs ahead of the
  // file.
  pRun->record.nStep = next.nStep;
  pRun->record.nReached = next.nReached;
  return 0;
}

int UPDTFlashRecordChanged(const UPDT_FLASH_RUN_RECORD *pRun) {
  // Also 1 when Begin raised nReached for adopted parts, before any step of this run.
  return Active(pRun) && pRun->record.nReached != UPDT_STEP_NOTHING ? 1 : 0;
}

int UPDTFlashRecordReached(const UPDT_FLASH_RUN_RECORD *pRun, int k) {
  if (!Active(pRun)) return 1;
  // Plan entry k has step NOTHING+1+k, so k=2 needs nReached of at least 3.
  return pRun->record.nReached >= UPDT_STEP_NOTHING + 1 + k ? 1 : 0;
}

int UPDTFlashRecordEnd(UPDT_FLASH_RUN_RECORD *pRun) {
  if (!pRun) {
    KLOG_FN("the run has no record");
    return -1;
  }
  // The state is cleared before the file is removed, so the run stops using the record even if
  // removal fails.
  pRun->eState = UPDT_RECORD_STATE_NONE;
  char szPath[kPathMax];
  if (!RecordPath(szPath)) return -1;
  return UPDTRecordRemove(szPath);
}
