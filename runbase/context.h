// The state of one update run, shared by every phase and engine: option
// results, device-kind flags, the patch directory, the flash and boot-image
// plans with the partition device map, the error code and phase letter, and
// the FIS directory read from flash. One process-wide instance, gUpdtCtx;
// the tool runs one thread.
#ifndef RUNBASE_CONTEXT_H_
#define RUNBASE_CONTEXT_H_

#include <stdint.h>

#include "runbase/version_records.h"

// FIS directory entry; the layout lives with the MTD access routines
// (flash/mtd.h). The run only holds a pointer to the entries.
typedef struct _tag_FIS_ENTRY_ FIS_ENTRY;

// The run's record of its flash update; it lives with the flash engine
// (flash/flash_record.h). The run owns it; the context only points at it.
typedef struct _tag_UPDT_FLASH_RUN_RECORD_ UPDT_FLASH_RUN_RECORD;

// One entry of the flash plan (MTD kinds) or of a boot-image plan.
typedef struct _tag_PATCH_INFO_ {
  const char *part;  // FIS partition name, or file name on the boot partition
  const char *file;  // image file name in the patch directory
  uint32_t start;    // flash address the image is written to
  uint32_t datalen;  // image length in bytes
  uint32_t size;     // partition size in bytes
  int32_t balance;   // erase blocks left after the image; < 0: it does not fit
  int32_t resize;    // erase blocks added (> 0) or taken (< 0) by lending
  int fneedupdate;   // 1: write this partition or file
  int required;      // 1: the image must be in the patch (boot image kinds)
} PATCH_INFO;

// Partition name -> MTD device node. The used pairs are followed by a pair
// of null pointers.
typedef struct _tag_DEV_MAP_ENTRY_ {
  const char *szName;
  const char *szDevice;
} DEV_MAP_ENTRY;

#define UPDT_PATCH_INFO_SLOTS 32
#define UPDT_DEV_MAP_SLOTS 16

#define UPDT_BOOT_PLAN_ENTRIES 3
#define UPDT_MTD_PLAN_ENTRIES 6
#define UPDT_DEV_MAP_ENTRIES 6

// The MTD device that holds the FIS directory on the MTD kinds.
#define UPDT_FIS_DEVICE "/dev/mtd5"

typedef struct _tag_UPDATE_CONTEXT_ {
  int gblKivoBootPartitions;  // boots from KivoBoot boot partitions (x86 kind)
  int gblSupportEmmcBoot;     // boots from an eMMC boot partition
  int gblNetworkInstall;      // runs in the installer ramdisk ("/initrd" absent)
  int gblGroupUpdate;         // -g: no analysis, backups, post-action or rollback
  char gszVolumePath[32];     // volume that receives the upgrade archive
  char gszLanguage[8];        // language of the user texts
  char gszProgramPath[1024];  // argv[0], kept for -p
  char gszPatchDir[256];      // absolute path of the unpacked patch
  char gszDevMtdPartition[128];  // MTD device holding the FIS directory
  PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_SLOTS];
  int gnPatchInfo;
  PATCH_INFO gEmmcPatchInfo[UPDT_PATCH_INFO_SLOTS];
  int gnEmmcPatchInfo;
  DEV_MAP_ENTRY gDevMap[UPDT_DEV_MAP_SLOTS];
  int nErr;         // the run's error code; 0 is success
  char chPhase;     // letter of the current phase
  int fdStartDir;   // working directory at the start, restored at the end
  FIS_ENTRY *pPartDir;  // FIS directory read from gszDevMtdPartition, owned by the run
  int nPartDir;
  bool blNoRollback;  // the flash phase was skipped
  PATCH_VERSION_INFO patchVersion;  // the patch's version record (analysis)
  bool blDecompress;  // -x: the system archive is unpacked whatever the free space
  UPDT_FLASH_RUN_RECORD *pFlashRecord;  // the run's flash record, given to the flash engine
} UPDATE_CONTEXT;

extern UPDATE_CONTEXT gUpdtCtx;

// Which boot storage the device has, decided by the kind flags read at
// start-up: the KivoBoot flag first, then the eMMC flag; the rest is the
// junior kind (MTD flash only).
typedef enum _tag_UPDT_DEVICE_KIND_ {
  UPDT_KIND_JUNIOR,  // RedBoot FIS flash over MTD
  UPDT_KIND_EMMC,    // boot images on the eMMC boot partition, then the MTD flash
  UPDT_KIND_X86,     // boot images on the KivoBoot partition, no MTD flash
} UPDT_DEVICE_KIND;

UPDT_DEVICE_KIND UPDTDeviceKind(const UPDATE_CONTEXT *pCtx);

// The kind's name as the tools print it: "junior", "emmc" or "x86".
const char *UPDTDeviceKindName(UPDT_DEVICE_KIND kind);

// The static tables from which plans start.
extern const PATCH_INFO gBootPatchInfoTable[UPDT_BOOT_PLAN_ENTRIES];
extern const PATCH_INFO gMtdPatchInfoTable[UPDT_MTD_PLAN_ENTRIES];
extern const DEV_MAP_ENTRY gMtdDevMapTable[UPDT_DEV_MAP_ENTRIES + 1];

// Sets every field of pCtx to its initial value: "/volume1", "enu", phase
// 'A', no start directory (-1), everything else zero.
void UPDTContextInit(UPDATE_CONTEXT *pCtx);

// The boot-image plan: copies the boot image table into pPlan (all slots
// after it zero) and sets *pnPlan to 3.
void UPDTContextLoadBootPlan(PATCH_INFO *pPlan, int *pnPlan);

// The MTD kinds: gszDevMtdPartition = "/dev/mtd5", the MTD flash plan in
// gPatchInfo (6 entries) and the partition device map in gDevMap.
void UPDTContextLoadMtdPlan(UPDATE_CONTEXT *pCtx);

#endif  // RUNBASE_CONTEXT_H_
