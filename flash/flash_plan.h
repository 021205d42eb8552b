// The flash plan: name lookups, completion of the plan gUpdtCtx.gPatchInfo
// from the RedBoot FIS directory, and the size adjustment that lends whole
// erase blocks from one partition to another before the plan is written.
#ifndef FLASH_FLASH_PLAN_H_
#define FLASH_FLASH_PLAN_H_

#include <stddef.h>
#include <stdint.h>

#include "flash/mtd.h"
#include "runbase/context.h"

// Erase block size in bytes of the FIS Directory device; set by
// UPDTInitPatchInfo.
extern uint32_t gEraseBlockSize;

// The flash a plan may use: from the boot loader's address, ulSize bytes
// (to the end of the FIS directory). Made from the directory the plan is
// made from, and handed with the plan to what moves its partitions.
typedef struct _tag_UPDT_FLASH_EXTENT_ {
  uint32_t ulBase;
  uint32_t ulSize;
} UPDT_FLASH_EXTENT;

// The boot loader image: written only on the models that need it.
#define UPDT_BOOT_LOADER_FILE "RedBoot.msys"
// The boot loader is rewritten only on this model ...
#define UPDT_BOOT_LOADER_MODEL "NV90lite"
// ... up to this installed build number.
#define UPDT_BOOT_LOADER_MAX_BUILD 4479
#define UPDT_HW_VERSION_FILE "/proc/sys/kernel/kivo_hw_version"
#define UPDT_SYSTEM_VERSION_FILE "/etc.defaults/VERSION"

// Device of partition szName in gUpdtCtx.gDevMap (letter case ignored), or
// null.
const char *SzUPDTGetDeviceByName(const char *szName);

// Index of the first of nEntries FIS entries named szName (letter case
// ignored), or -1.
int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int nEntries);

// 1 for the partitions that never move or lend blocks: "vendor",
// "RedBoot Config", "FIS Directory" (letter case ignored); else 0.
int UPDTIsFixedPartition(const char *szName);

// 1 when partition szName lives on the device that holds the FIS directory
// (gszDevMtdPartition): every entry rewrite changes it. Else 0.
int UPDTIsDirectoryPartition(const char *szName);

// The flash of nEntries FIS entries: from the "RedBoot" entry's address to
// the end of the "FIS Directory" entry (the last of each name counts). 0, or
// -1 when the directory gives no flash (*pExtent is then all 0).
int UPDTFlashExtentGet(const FIS_ENTRY *pEntries, int nEntries, UPDT_FLASH_EXTENT *pExtent);

// Completes the first gnPatchInfo entries of gPatchInfo from the FIS
// directory and the images in the patch directory (the working directory),
// and sets gEraseBlockSize. 0, or -1 when the plan cannot be made, the
// images exceed the flash, or a partition to be written leaves the flash or
// overlaps another one to be written.
int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int nEntries);

// UPDTInitPatchInfo that also gives the plan's flash (pExtent, may be null:
// all 0 until the directory has been accepted).
int UPDTInitPatchInfoExtent(const FIS_ENTRY *pEntries, int nEntries, UPDT_FLASH_EXTENT *pExtent);

// UPDTInitPatchInfoExtent with the erase block size given instead of asked
// from the FIS Directory device: the plan of a chip image, which has no
// device (the plan preview tool).
int UPDTInitPatchInfoErase(const FIS_ENTRY *pEntries, int nEntries, uint32_t ulEraseSize,
                           UPDT_FLASH_EXTENT *pExtent);

// Lends erase blocks, one at a time, to every entry to be written whose
// image does not fit, from the resizable partition with a new image and the
// largest balance, then lays the resizable partitions out again. Entries not
// written neither borrow, lend nor move. Before any place or size changes,
// the partitions that move or change size must lie one after the other in
// plan order, start and end on erase-block boundaries, be non-empty and lie
// inside the plan's flash, pExtent (null: no flash is known, nothing may
// move). 0, or -1 when no partition can lend, a new image does not fit its
// fixed partition, a partition without a new image would have to move, or
// the layout breaks that rule.
int ErrUPDTAdjustPartitionSizeIn(PATCH_INFO *pPlan, int nPlan, const UPDT_FLASH_EXTENT *pExtent);

// The lending without a flash: ErrUPDTAdjustPartitionSizeIn(pPlan, nPlan,
// null), which lends only when no partition has to move.
int ErrUPDTAdjustPartitionSize(PATCH_INFO *pPlan, int nPlan);

// The hardware model text (first line of "/proc/sys/kernel/kivo_hw_version",
// cut at the first "-j", line end kept) into szBuf. 0 or -1.
int KIVOHwModelGet(char *szBuf, size_t cbBuf);

#endif  // FLASH_FLASH_PLAN_H_
