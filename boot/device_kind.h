// The device's kind flags, read from the appliance the way the updater reads
// them at its start; every program that needs the kind reads them here and
// asks UPDTDeviceKind (runbase/context.h) what they make.
#ifndef BOOT_DEVICE_KIND_H_
#define BOOT_DEVICE_KIND_H_

#include "runbase/context.h"

// Sets pCtx->gblKivoBootPartitions (KIVOIsUsbBoot) and then
// pCtx->gblSupportEmmcBoot ("support_emmc_boot" of the installed system's
// platform flags); returns the kind they make.
UPDT_DEVICE_KIND KIVODeviceKindRead(UPDATE_CONTEXT *pCtx);

#endif  // BOOT_DEVICE_KIND_H_
