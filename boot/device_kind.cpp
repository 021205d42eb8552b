/*
 * Reads two boot flags into the context, then derives the device kind from them.
 */
#include "boot/device_kind.h"

#include "boot/boot_lock.h"
#include "lib/conf.h"

UPDT_DEVICE_KIND KIVODeviceKindRead(UPDATE_CONTEXT *pCtx) {
  pCtx->gblKivoBootPartitions = KIVOIsUsbBoot();
  pCtx->gblSupportEmmcBoot = KLIBCConfFlagGet("support_emmc_boot");
  // Runs last, because the kind is computed from both flags just stored in pCtx.
  return UPDTDeviceKind(pCtx);
}
