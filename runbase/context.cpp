/*
 * Defines the single update context and the constant tables that plans are copied from, and sets
 * the context's starting values. A static initializer object calls UPDTContextInit before main.
 * The plan loaders copy a table into caller storage or into the context, after zero-filling the
 * slots.
 */
#include "runbase/context.h"

#include <stdio.h>
#include <string.h>

UPDATE_CONTEXT gUpdtCtx;

namespace {

// Only part, file and required are set; every other number starts at 0.
constexpr PATCH_INFO Entry(const char *part, const char *file, int required) {
  // The six zeros fill start, datalen, size, balance, resize and fneedupdate, in PATCH_INFO field
  // order.
  return PATCH_INFO{part, file, 0, 0, 0, 0, 0, 0, required};
}

// Runs before main, so the process-wide context holds its initial values
// even before the entry calls UPDTContextInit.
struct ContextInitializer {
  ContextInitializer() { UPDTContextInit(&gUpdtCtx); }
} gContextInitializer;

}  // namespace

const PATCH_INFO gBootPatchInfoTable[UPDT_BOOT_PLAN_ENTRIES] = {
    Entry("zImage", "zImage", 1),
    Entry("rd.gz", "rd.bin", 1),
    Entry("vendor", "vendor", 0),
};

const PATCH_INFO gMtdPatchInfoTable[UPDT_MTD_PLAN_ENTRIES] = {
    Entry("RedBoot", "RedBoot.msys", 1),
    Entry("zImage", "zImage", 1),
    Entry("rd.gz", "rd.bin", 1),
    Entry("vendor", "vendor", 1),
    Entry("RedBoot Config", "RedBoot Config", 1),
    Entry("FIS Directory", "FIS Directory", 1),
};

// Sized one past its entry count for the closing pair of null pointers that ends the map.
const DEV_MAP_ENTRY gMtdDevMapTable[UPDT_DEV_MAP_ENTRIES + 1] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", UPDT_FIS_DEVICE},
    {nullptr, nullptr},
};

void UPDTContextInit(UPDATE_CONTEXT *pCtx) {
  // The memset comes first so that every field not set below, pointers and flags included, is
  // zero.
  memset(pCtx, 0, sizeof *pCtx);
  snprintf(pCtx->gszVolumePath, sizeof pCtx->gszVolumePath, "%s", "/volume1");
  snprintf(pCtx->gszLanguage, sizeof pCtx->gszLanguage, "%s", "enu");
  pCtx->chPhase = 'A';
  pCtx->fdStartDir = -1;
  pCtx->pPartDir = nullptr;
  pCtx->blNoRollback = false;
}

void UPDTContextLoadBootPlan(PATCH_INFO *pPlan, int *pnPlan) {
  // Zeroes all 32 slots before copying the 3 entries, so pPlan must hold UPDT_PATCH_INFO_SLOTS
  // entries.
  memset(pPlan, 0, sizeof(PATCH_INFO) * UPDT_PATCH_INFO_SLOTS);
  memcpy(pPlan, gBootPatchInfoTable, sizeof gBootPatchInfoTable);
  *pnPlan = UPDT_BOOT_PLAN_ENTRIES;
}

void UPDTContextLoadMtdPlan(UPDATE_CONTEXT *pCtx) {
  snprintf(pCtx->gszDevMtdPartition, sizeof pCtx->gszDevMtdPartition, "%s", UPDT_FIS_DEVICE);
  memset(pCtx->gPatchInfo, 0, sizeof pCtx->gPatchInfo);
  memcpy(pCtx->gPatchInfo, gMtdPatchInfoTable, sizeof gMtdPatchInfoTable);
  pCtx->gnPatchInfo = UPDT_MTD_PLAN_ENTRIES;
  // Clearing all 16 map slots leaves null pairs after the 7 copied ones, which include the table's
  // own terminator.
  memset(pCtx->gDevMap, 0, sizeof pCtx->gDevMap);
  memcpy(pCtx->gDevMap, gMtdDevMapTable, sizeof gMtdDevMapTable);
}

UPDT_DEVICE_KIND UPDTDeviceKind(const UPDATE_CONTEXT *pCtx) {
  // The KivoBoot flag is checked first, so a context with both flags set is x86.
  if (pCtx->gblKivoBootPartitions) return UPDT_KIND_X86;
  if (pCtx->gblSupportEmmcBoot) return UPDT_KIND_EMMC;
  return UPDT_KIND_JUNIOR;
}

const char *UPDTDeviceKindName(UPDT_DEVICE_KIND kind) {
  switch (kind) {
    case UPDT_KIND_X86:
      return "x86";
    case UPDT_KIND_EMMC:
      return "emmc";
    case UPDT_KIND_JUNIOR:
      break;
  }
  // Values outside the enum also come out as "junior".
  return "junior";
}
